# Board profiles of the simulated board; sourced by init.sh (busybox sh), which calls
# board_apply PROFILE with the command's root mounted at $R, before the command runs.
#
# A profile gives the guest what korvane looks at on a Raspberry Pi:
#   - a GPIO chip (gpio-sim) with the Pi's label and number of lines, its device file
#     open to everyone;
#   - a device tree under /sys/firmware/devicetree/base (model, compatible,
#     system/linux,revision; a tmpfs, as this kernel has no device tree of its own) and the
#     Pi's Revision/Serial/Model lines at the end of /proc/cpuinfo;
#   - a PWM chip (pwm-sim) on a platform device named as the Pi's PWM block (on the pi4
#     the audio block's chip is registered first, as on a Pi 4 with audio enabled, so
#     the block for GPIO 18/19 is not pwmchip0);
#   - the GPIO memory device (/dev/gpiomem0 on the pi5, /dev/gpiomem on the pi4): a
#     plain file of the register window's size, read by the tests;
#   - I2C bus 1 (i2c-sim, i2c-dev) with register-file devices, and the kernel's own
#     i2c-stub as a second bus (SMBus only) with one device at $I2C_STUB_ADDR;
#   - SPI bus 0 (spi-sim, spidev built into the kernel): /dev/spidev0.0 (an ADC) and
#     /dev/spidev0.1 (a shift register), group spi; the chip selects are GPIO 8 and 7 of
#     the board's chip, held by the SPI core ("spi0 CS0", "spi0 CS1"), so spi-sim is
#     loaded once that chip is live;
#   - debugfs, tracefs (with the gpio trace events) and configfs mounted.
# What the tests need to find it all is written to /run/korvane-rig/board.env.

board_profile() {
    I2C_BUS=1
    I2C_ADDRS=0x20,0x40,0x48
    I2C_SENSOR=0x48   # a temperature sensor (TMP102/LM75 kind); 0x20 and 0x40 are register files
    I2C_STUB_ADDR=0x50
    case $1 in
    pi5)
        CHIP_LABEL=pinctrl-rp1 NUM_LINES=54
        MODEL="Raspberry Pi 5 Model B Rev 1.0" REVISION=d04170 HARDWARE=
        COMPATIBLE="raspberrypi,5-model-b brcm,bcm2712"
        PWM_DEVICE=1f00098000.pwm PWM_DEVICES=1f00098000.pwm NPWM=4
        GPIOMEM=/dev/gpiomem0 GPIOMEM_PAGES=48 ;;
    pi4)
        CHIP_LABEL=pinctrl-bcm2711 NUM_LINES=58
        MODEL="Raspberry Pi 4 Model B Rev 1.5" REVISION=c03115 HARDWARE=BCM2835
        COMPATIBLE="raspberrypi,4-model-b brcm,bcm2711"
        PWM_DEVICE=fe20c000.pwm PWM_DEVICES=fe20c800.pwm,fe20c000.pwm NPWM=2
        GPIOMEM=/dev/gpiomem GPIOMEM_PAGES=1 ;;
    *) error "unknown board profile '$1' (known: pi5 pi4 none)"; return 1 ;;
    esac
}

board_fail() {  # reported through init's error list, with the kernel's last words
    error "$*
$(dmesg | tail -n 3 | sed 's/^/    kernel: /')"
    return 1
}

board_apply() {
    board_profile "$1" || return 1
    local m args G GPIO_SIM GPIO_CHIP GPIO_BASE PWM_CHIP d f DT h bytes I2C_STUB_BUS

    for m in $(cat /board.list); do
        case $m in
        pwm-sim.ko) args="npwm=$NPWM devname=$PWM_DEVICES" ;;
        i2c-sim.ko) args="bus=$I2C_BUS addrs=$I2C_ADDRS sensor=$I2C_SENSOR" ;;
        i2c-stub.ko) args="chip_addr=$I2C_STUB_ADDR" ;;
        spi-sim.ko) continue ;;   # needs the GPIO chip: below
        *) args= ;;
        esac
        insmod "/mods/$m" $args || board_fail "insmod $m $args failed" || return 1
    done
    mount -t configfs configfs $R/sys/kernel/config || board_fail "configfs mount failed" || return 1
    mount -t debugfs debugfs $R/sys/kernel/debug || board_fail "debugfs mount failed" || return 1
    mount -t tracefs tracefs $R/sys/kernel/tracing || board_fail "tracefs mount failed" || return 1

    # GPIO: one gpio-sim bank
    G=$R/sys/kernel/config/gpio-sim/board
    mkdir $G $G/bank0 &&
        echo "$NUM_LINES" >$G/bank0/num_lines &&
        echo "$CHIP_LABEL" >$G/bank0/label &&
        echo 1 >$G/live || board_fail "gpio-sim chip could not be made live" || return 1
    GPIO_SIM=$(cat $G/dev_name)          # e.g. gpio-sim.0
    GPIO_CHIP=$(cat $G/bank0/chip_name)  # e.g. gpiochip0
    # GPIO 2/3 (I2C1) carry the board's 1.8 kOhm pull-ups (the reset pulls, 0-8 up and
    # the rest down, are our gpio-sim build's own).
    S=$R/sys/devices/platform/$GPIO_SIM/$GPIO_CHIP
    echo pull-up >$S/sim_gpio2/resistor && echo pull-up >$S/sim_gpio3/resistor ||
        board_fail "the pull-ups of GPIO 2/3 could not be fitted" || return 1
    [ -c $R/dev/$GPIO_CHIP ] || board_fail "/dev/$GPIO_CHIP missing" || return 1
    # Every GPIO chip, as a Pi's udev rule opens them all to the gpio group: the aarch64
    # VM has the virt machine's PL061 too (gpiochip0), and korvane opens the chips in turn
    # to find its own by label.
    chmod 0666 $R/dev/gpiochip*
    # The gpio trace events name lines by global number: base of the chip + offset.
    GPIO_BASE=
    for d in $R/sys/bus/gpio/devices/$GPIO_CHIP/../gpio/gpiochip* $R/sys/class/gpio/gpiochip*; do
        [ -f "$d/label" ] && [ "$(cat "$d/label")" = "$CHIP_LABEL" ] && { GPIO_BASE=$(cat "$d/base"); break; }
    done
    [ -n "$GPIO_BASE" ] || board_fail "base of $GPIO_CHIP not found" || return 1

    # SPI bus 0: its chip selects are GPIO 8 and 7 of the chip just made.  Its device
    # files belong to the group spi, as Raspberry Pi OS's udev rules give them (the group
    # is added to the guest's /etc/group with a free system id when the host lacks it).
    # (a copy of the module in /run/korvane-rig: the board's Python takes the bus away and
    # back with its chip, rig.board.Board.chip_removed)
    insmod /mods/spi-sim.ko gpiochip=$CHIP_LABEL || board_fail "insmod spi-sim.ko failed" || return 1
    mkdir -p $R/run/korvane-rig && cp /mods/spi-sim.ko $R/run/korvane-rig/ || board_fail "no copy of spi-sim.ko" || return 1
    [ -c $R/dev/spidev0.0 ] && [ -c $R/dev/spidev0.1 ] || board_fail "/dev/spidev0.0 or 0.1 missing" || return 1
    if ! grep -q '^spi:' $R/etc/group; then
        h=$(awk -F: '{u[$3]=1} END {for (g = 999; g > 100; g--) if (!(g in u)) {print g; exit}}' $R/etc/group)
        echo "spi:x:$h:" >>$R/etc/group || board_fail "group spi could not be added" || return 1
    fi
    h=$(awk -F: '$1 == "spi" {print $3}' $R/etc/group)
    chgrp "$h" $R/dev/spidev0.0 $R/dev/spidev0.1 && chmod 0660 $R/dev/spidev0.0 $R/dev/spidev0.1 ||
        board_fail "group spi for /dev/spidev0.*" || return 1

    # PWM: the chip whose parent device has the profile's name
    PWM_CHIP=
    for d in $R/sys/class/pwm/pwmchip*; do
        [ "$(basename "$(readlink "$d/device")")" = "$PWM_DEVICE" ] && PWM_CHIP=${d#$R}
    done
    [ -n "$PWM_CHIP" ] || board_fail "no PWM chip on device $PWM_DEVICE" || return 1

    # GPIO memory: a file of the window's size (0x30000 on the RP1, 0x1000 on the BCM2711)
    dd if=/dev/zero of=$R$GPIOMEM bs=4096 count=$GPIOMEM_PAGES 2>/dev/null &&
        chmod 0660 $R$GPIOMEM || board_fail "$GPIOMEM could not be made" || return 1

    # I2C
    [ -c $R/dev/i2c-$I2C_BUS ] || board_fail "/dev/i2c-$I2C_BUS missing" || return 1
    chmod 0666 $R/dev/i2c-$I2C_BUS
    I2C_STUB_BUS=
    for d in $R/sys/bus/i2c/devices/i2c-*; do
        [ "$(cat "$d/name" 2>/dev/null)" = "SMBus stub driver" ] && I2C_STUB_BUS=${d##*/i2c-}
    done
    [ -n "$I2C_STUB_BUS" ] && [ -c $R/dev/i2c-$I2C_STUB_BUS ] || board_fail "i2c-stub bus missing" || return 1
    chmod 0666 $R/dev/i2c-$I2C_STUB_BUS

    # Tracing: room for long waveforms; the gpio events are enabled by the tests.
    echo 4096 >$R/sys/kernel/tracing/buffer_size_kb

    # Device tree (strings are NUL-terminated, lists of strings NUL-separated)
    mount -t tmpfs -o mode=0755,size=64k firmware $R/sys/firmware || board_fail "tmpfs on /sys/firmware failed" || return 1
    DT=$R/sys/firmware/devicetree/base
    mkdir -p $DT/system
    printf '%s\0' "$MODEL" >$DT/model
    for f in $COMPATIBLE; do printf '%s\0' "$f"; done >$DT/compatible
    printf '%s\0' "" >$DT/name
    bytes=
    for h in 00 $(echo "$REVISION" | sed 's/../& /g'); do bytes="$bytes\\$(printf %03o $((0x$h)))"; done
    printf "$bytes" >$DT/system/linux,revision
    # /proc/cpuinfo with the lines the Pi's kernel adds
    mkdir -p $R/run/korvane-rig
    {
        cat /proc/cpuinfo
        [ -n "$HARDWARE" ] && printf 'Hardware\t: %s\n' "$HARDWARE"
        printf 'Revision\t: %s\nSerial\t\t: 10000000c0ffee42\nModel\t\t: %s\n' "$REVISION" "$MODEL"
    } >$R/run/korvane-rig/cpuinfo
    mount --bind $R/run/korvane-rig/cpuinfo $R/proc/cpuinfo || board_fail "/proc/cpuinfo could not be replaced" || return 1

    cat >$R/run/korvane-rig/board.env <<EOT
PROFILE=$1
MODEL='$MODEL'
REVISION=$REVISION
CHIP_LABEL=$CHIP_LABEL
NUM_LINES=$NUM_LINES
GPIO_CHIP=/dev/$GPIO_CHIP
GPIO_SIM_DIR=/sys/devices/platform/$GPIO_SIM/$GPIO_CHIP
GPIO_BASE=$GPIO_BASE
PWM_CHIP=$PWM_CHIP
PWM_DEVICE=$PWM_DEVICE
NPWM=$NPWM
PWM_SIM_STATE=/sys/kernel/debug/pwm-sim/$PWM_DEVICE
GPIOMEM=$GPIOMEM
I2C_BUS=$I2C_BUS
I2C_DEV=/dev/i2c-$I2C_BUS
I2C_ADDRS=$I2C_ADDRS
I2C_SENSOR=$I2C_SENSOR
I2C_SIM_DIR=/sys/kernel/debug/i2c-sim
I2C_SIM_DELAY=/sys/module/i2c_sim/parameters/delay_ms
I2C_STUB_BUS=$I2C_STUB_BUS
I2C_STUB_DEV=/dev/i2c-$I2C_STUB_BUS
I2C_STUB_ADDR=$I2C_STUB_ADDR
SPI_BUS=0
SPI_DEVS=/dev/spidev0.0,/dev/spidev0.1
SPI_SIM_DIR=/sys/kernel/debug/spi-sim
SPI_SIM_KO=/run/korvane-rig/spi-sim.ko
EOT
}
