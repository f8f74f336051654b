/*
 * Inspection points of the host stand-ins.
 */
#ifndef FAKES_H
#define FAKES_H

#include <string>

/** Every byte written to the console by the code under test. */
extern std::string fake_console_out;

/** Bytes the console will deliver to stdio_read, in order. */
extern std::string fake_console_in;

#endif /* FAKES_H */
