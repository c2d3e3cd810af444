"""korvane's simulated board: a Raspberry Pi's GPIO chip, PWM chip and I2C bus made of real
kernel code in a VM (see README.md).  plugin.py is the pytest side, board.py the fixture."""
