class CliError(Exception):
    """A failure told to the user in one line, without a traceback."""
