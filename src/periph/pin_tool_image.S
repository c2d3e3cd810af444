/* The executable image of the pin-function tool (tools/pinfunc), built by the same
 * build for the module's own architecture. Hidden: the module exports nothing but
 * its init function. */
    .section .rodata.korvane_pin_tool,"a"
    .balign 16
    .globl korvane_pin_tool_image
    .hidden korvane_pin_tool_image
korvane_pin_tool_image:
    .incbin KORVANE_PIN_TOOL_IMAGE
    .globl korvane_pin_tool_image_end
    .hidden korvane_pin_tool_image_end
korvane_pin_tool_image_end:

    .section .note.GNU-stack,"",%progbits
