"""Which Raspberry Pi this is, told as korvane tells it: the device tree's model and
compatible, else /proc/cpuinfo's Revision code; and what that means for the header's
GPIO chip, the PWM block of GPIO 18/19 and the GPIO memory device."""
import os

MODEL_PATH = "/sys/firmware/devicetree/base/model"
COMPATIBLE_PATH = "/sys/firmware/devicetree/base/compatible"
REVISION_PATH = "/sys/firmware/devicetree/base/system/linux,revision"
CPUINFO_PATH = "/proc/cpuinfo"

CHIP_LABELS = {"BCM2712": "pinctrl-rp1", "BCM2711": "pinctrl-bcm2711", "BCM2837": "pinctrl-bcm2835",
               "BCM2836": "pinctrl-bcm2835", "BCM2835": "pinctrl-bcm2835"}
PWM_DEVICES = {"BCM2712": "1f00098000.pwm", "BCM2711": "fe20c000.pwm", "BCM2837": "3f20c000.pwm",
               "BCM2836": "3f20c000.pwm", "BCM2835": "2020c000.pwm"}
_REVISION_SOCS = {0: "BCM2835", 1: "BCM2836", 2: "BCM2837", 3: "BCM2711", 4: "BCM2712"}


def _read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def soc_of_compatible(compatible):
    for entry in compatible.split("\0"):
        entry = entry.strip()
        if entry.startswith("brcm,bcm2712"):
            return "BCM2712"
        for soc in ("2711", "2837", "2836", "2835"):
            if entry == "brcm,bcm" + soc:
                return "BCM" + soc
    return None


def cpuinfo_field(text, key):
    for row in text.splitlines():
        name, sep, value = row.partition(":")
        if sep and name.strip() == key:
            return value.strip()
    return None


class Board:
    def __init__(self, model, soc, revision):
        self.model = model          # text, or None when nothing says
        self.soc = soc              # "BCM2712" ..., or None: not a Pi korvane knows
        self.revision = revision    # "d04170" ..., or None

    @property
    def is_pi5(self):
        return self.soc == "BCM2712"

    @property
    def chip_label(self):
        return CHIP_LABELS.get(self.soc)

    @property
    def pwm_device(self):
        return PWM_DEVICES.get(self.soc)

    def pwm_channel(self, n):
        """The sysfs channel number of korvane's channel ``n`` (GPIO 18 + n)."""
        return 2 + n if self.is_pi5 else n

    @property
    def gpiomem_path(self):
        return "/dev/gpiomem0" if self.is_pi5 else "/dev/gpiomem"


def identify():
    model = _read(MODEL_PATH)
    model = model.strip("\0 \n") if model else None
    compatible = _read(COMPATIBLE_PATH)
    soc = soc_of_compatible(compatible) if compatible else None
    cpuinfo = _read(CPUINFO_PATH) or ""
    revision = cpuinfo_field(cpuinfo, "Revision")
    if not revision:
        raw = _read(REVISION_PATH, "rb")
        if raw and len(raw) == 4:
            revision = "%06x" % int.from_bytes(raw, "big")
    if revision:
        revision = revision.lower().lstrip("0") or "0"
        try:
            code = int(revision, 16)
        except ValueError:
            code = None
            revision = None
        if code is not None and soc is None:
            if code & (1 << 23):
                soc = _REVISION_SOCS.get((code >> 12) & 0xF)
            elif 0x02 <= (code & 0xFFFFFF) <= 0x15:
                soc = "BCM2835"
    if not model:
        model = cpuinfo_field(cpuinfo, "Model")
    return Board(model, soc, revision)


def header_pin_numbers():
    """{GPIO: physical pin} of the 40-pin header (every Pi since the B+)."""
    return {2: 3, 3: 5, 4: 7, 17: 11, 27: 13, 22: 15, 10: 19, 9: 21, 11: 23, 0: 27, 5: 29, 6: 31, 13: 33,
            19: 35, 26: 37, 14: 8, 15: 10, 18: 12, 23: 16, 24: 18, 25: 22, 8: 24, 7: 26, 1: 28, 12: 32,
            16: 36, 20: 38, 21: 40}


def access_text(path):
    """'mode 0660, owner root, group gpio' for a device file."""
    import grp
    import pwd
    st = os.stat(path)
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    try:
        owner = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        owner = str(st.st_uid)
    return f"mode {st.st_mode & 0o777:04o}, owner {owner}, group {group}", group
