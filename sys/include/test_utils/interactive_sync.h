/*
 * Start synchronisation with whoever drives a test over the console.
 */
#ifndef TEST_UTILS_INTERACTIVE_SYNC_H
#define TEST_UTILS_INTERACTIVE_SYNC_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Waits for "s" on the console, answering "r" with "READY" and any other
 * byte but line ends with the help text; prints "START" when it returns.
 */
void test_utils_interactive_sync(void);

#ifdef __cplusplus
}
#endif

#endif /* TEST_UTILS_INTERACTIVE_SYNC_H */
