// The alarm stand-in's state (fake_ktimer_arch.cpp).
#pragma once

#include <cstdint>

struct FakeAlarm {
    uint64_t now = 0;       // the clock the kernel reads
    bool initialised = false;
    bool armed = false;     // an alarm interrupt is coming
    uint64_t due = 0;       // when, if armed
    uint64_t now_seen = 0;  // the clock the last arming was given
    unsigned arms = 0;
    unsigned disarms = 0;

    // The clock reaches `t`, as the alarm interrupt comes: an alarm due by
    // then has matched, and a match disarms it (the hardware's ARMED bit).
    void reach(uint64_t t)
    {
        now = t;
        if (armed && due <= t) {
            armed = false;
        }
    }
};

extern FakeAlarm fake_alarm;
