/*
 * Host stand-in for the kernel mutex, as the ISR pipe uses it: a flag, and a
 * hook that runs when a thread would block on a locked mutex (standing in
 * for the interrupt that eventually wakes it).
 */
#ifndef MUTEX_H
#define MUTEX_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool locked;
} mutex_t;

#define MUTEX_INIT        { false }
#define MUTEX_INIT_LOCKED { true }

/** Called when mutex_lock finds the mutex locked; must unlock it. */
extern void (*fake_mutex_block_hook)(mutex_t *mutex);
/** Number of mutex_lock calls so far. */
extern unsigned int fake_mutex_lock_calls;

void mutex_lock(mutex_t *mutex);
void mutex_unlock(mutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif /* MUTEX_H */
