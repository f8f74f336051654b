/*
 * The usb_console program with the console on the USB serial port alone
 * (no UART0 beside it), for the port's own pace.
 */
#include "../usb_console/main.cpp"
