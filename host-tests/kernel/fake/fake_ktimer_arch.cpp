// Host stand-in of the kernel's alarm channel: a settable clock, and a
// record of how the timer list arms the alarm.
#include "fake_ktimer_arch.hpp"

extern "C" {
#include "ktimer_arch.h"
}

FakeAlarm fake_alarm;

extern "C" {

void ktimer_arch_init(void)
{
    fake_alarm.initialised = true;
}

uint64_t ktimer_arch_now(void)
{
    return fake_alarm.now;
}

void ktimer_arch_arm(uint64_t due, uint64_t now)
{
    fake_alarm.armed = true;
    fake_alarm.due = due;
    fake_alarm.arms++;
    fake_alarm.now_seen = now;
}

void ktimer_arch_disarm(void)
{
    fake_alarm.armed = false;
    fake_alarm.disarms++;
}

} // extern "C"
