"""The `korvane` command: a doctor for the Pi's set-up, and the tools a maker reaches
for while wiring (pins, i2c scan, watch). Pure Python over the kernel's interfaces."""
import argparse
import sys

from .errors import CliError

__all__ = ["main"]


def _parser():
    from . import doctor, i2c, pins, watch
    p = argparse.ArgumentParser(
        prog="korvane", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="korvane's command: check the Pi's set-up, look at pins and I2C, watch edges.",
        epilog="examples:\n  korvane doctor\n  korvane pins\n  korvane i2c scan\n  korvane watch 17 --pull up\n\n"
               "'korvane COMMAND --help' tells more about each.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in (doctor, pins, i2c, watch):
        module.add_parser(sub)
    for action in sub.choices.values():
        action.formatter_class = argparse.RawDescriptionHelpFormatter
        for a in action._actions:
            if isinstance(a, argparse._SubParsersAction):
                for s in a.choices.values():
                    s.formatter_class = argparse.RawDescriptionHelpFormatter
    return p


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except CliError as e:
        print(f"korvane {args.command}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" ({e.filename})" if e.filename else ""
        print(f"korvane {args.command}: {e.strerror or e}{where}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 1
