/*
 * What the scene files of the kernel_threads image share: printing, thread
 * starts, the interrupt line of the image and the scenes themselves.
 */
#ifndef KT_SCENES_H
#define KT_SCENES_H

#include <stdint.h>

#include "cpu_conf.h"
#include "mutex.h"
#include "thread.h"

namespace kt {

/* A chip line without a peripheral; this image binds its handler. */
constexpr IRQn_Type KT_IRQ = static_cast<IRQn_Type>(26);

/* Stack size of threads that print. */
constexpr int RUN_STACK = 1024;

/* `text` and a line end. */
void say(const char *text);
/* `text` and `value` as eight hexadecimal digits, then a line end. */
void say_hex(const char *text, uint32_t value);
/* The mutex's state word. */
uint32_t queue_word(const mutex_t &mutex);
/* A thread on run stack `slot` (0..3), with the measurement pattern. */
kernel_pid_t start(int slot, uint8_t priority, int flags, thread_task_func_t fn, void *arg, const char *name);

/* thread_scenes.cpp */
void scene_preempt();
void scene_svc();
void scene_registers();
void scene_wake_order();
void scene_limits();
void scene_frames();

/* interrupt_scenes.cpp */
void scene_irq_handover();
void scene_wake_ups();
void scene_return();
void scene_lock_masked();
void scene_unlock_masked();
void scene_lock_in_handler();

} // namespace kt

#endif /* KT_SCENES_H */
