/*
 * The system's standard input and output.
 */
#ifndef STDIO_BASE_H
#define STDIO_BASE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Sets up the console; called once by early_init. */
void stdio_init(void);

/**
 * Waits until at least one byte has arrived, then moves up to @p count bytes
 * to @p buffer.
 *
 * @return the number of bytes moved (0 only when @p count is 0)
 */
ssize_t stdio_read(void *buffer, size_t count);

/**
 * Sends @p len bytes, returning once the last has been handed to the line.
 *
 * @return @p len
 */
ssize_t stdio_write(const void *buffer, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* STDIO_BASE_H */
