/*
 * Start-up hook of the common peripheral drivers.
 */
#ifndef PERIPH_INIT_H
#define PERIPH_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

/** Called once by cpu_init after the clocks run. */
void periph_init(void);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_INIT_H */
