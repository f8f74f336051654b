// The sorted software-timer list: due order, first come first served among
// equal due times, the alarm armed for the head only, periodic re-setting
// without drift, and timers set or removed from callbacks.
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake_arch.hpp"
#include "fake/fake_ktimer_arch.hpp"

extern "C" {
#include "ktimer.h"
}

namespace {

// Runs the timer list against a fake clock. Timers made by make() append their name to `fired`
// when they expire, so the string shows which callbacks ran and in what order, while fake_alarm
// shows what the list asked of the alarm. A test sets timers, then moves time with expire_at(),
// which also runs the timer interrupt. TearDown() takes the timers off the list before the fixture
// that owns them is destroyed.
std::string fired;

struct Named {
    ktimer_t timer;
    const char *name;
    ktimer_t *remove_in_callback = nullptr;
};

void log_cb(void *arg)
{
    auto *n = static_cast<Named *>(arg);
    fired += n->name;
    // The name is logged first, so a timer that removes itself still shows up once in `fired`.
    if (n->remove_in_callback) {
        ktimer_remove(n->remove_in_callback);
    }
}

class KtimerTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        fake_alarm = FakeAlarm{};
        fake_alarm.now = 1000;
        fired.clear();
    }

    void TearDown() override
    {
        for (Named &n : made) {
            ktimer_remove(&n.timer);
        }
    }

    Named *make(const char *name)
    {
        Named *n = &made.emplace_back();
        n->name = name;
        ktimer_init(&n->timer, log_cb, n);
        return n;
    }

    // The alarm interrupt at `now`.
    void expire_at(uint64_t now)
    {
        // The clock must move before the interrupt runs. reach() also disarms an alarm that has
        // come due, so one found armed afterwards was armed again by ktimer_isr().
        fake_alarm.reach(now);
        ktimer_isr();
    }

    std::deque<Named> made; // stable addresses
};

TEST_F(KtimerTest, ExpiresInDueOrderAndEqualDueTimesInTheOrderSet)
{
    Named *late = make("L");
    Named *first = make("1");
    Named *second = make("2");
    Named *early = make("E");
    ASSERT_EQ(ktimer_set_at(&late->timer, 5000, 0), 0);
    ASSERT_EQ(ktimer_set_at(&first->timer, 3000, 0), 0);
    ASSERT_EQ(ktimer_set_at(&second->timer, 3000, 0), 0);
    ASSERT_EQ(ktimer_set_at(&early->timer, 2000, 0), 0);
    // One tick before the pair due at 3000, so only the timer due at 2000 may run.
    expire_at(2999);
    EXPECT_EQ(fired, "E");
    expire_at(10000);
    EXPECT_EQ(fired, "E12L");
    EXPECT_FALSE(fake_alarm.armed) << "nothing left: no alarm, no tick";
}

TEST_F(KtimerTest, OnlyTheHeadIsArmed)
{
    Named *a = make("a");
    Named *b = make("b");
    ktimer_set_at(&a->timer, 5000, 0);
    EXPECT_TRUE(fake_alarm.armed);
    EXPECT_EQ(fake_alarm.due, 5000U);
    // The count is compared because the due time alone would still read 5000 after a needless
    // second arming.
    const unsigned arms = fake_alarm.arms;
    ktimer_set_at(&b->timer, 9000, 0);
    EXPECT_EQ(fake_alarm.arms, arms) << "a later timer leaves the alarm alone";
    // Setting a timer that is already set moves it, here from 9000 to 4000, ahead of the head at
    // 5000.
    ktimer_set_at(&b->timer, 4000, 0);
    EXPECT_EQ(fake_alarm.due, 4000U) << "an earlier one re-arms it";
    EXPECT_TRUE(ktimer_remove(&b->timer));
    EXPECT_EQ(fake_alarm.due, 5000U) << "removing the head arms the next";
    EXPECT_FALSE(ktimer_remove(&b->timer)) << "not set any more";
    ktimer_remove(&a->timer);
    EXPECT_FALSE(fake_alarm.armed);
}

TEST_F(KtimerTest, PeriodicTimersStepFromTheirDueTimeNotFromTheLateInterrupt)
{
    Named *p = make("p");
    ktimer_set(&p->timer, 100, 100); // due 1100, 1200, ...
    expire_at(1137);                  // a late interrupt
    EXPECT_EQ(fired, "p");
    // 1100 + 100, not 1137 + 100: the lateness of 37 is not carried on.
    EXPECT_EQ(p->timer.due, 1200U);
    EXPECT_EQ(fake_alarm.due, 1200U);
    expire_at(1450);                  // 1200, 1300 and 1400 passed: all run now
    EXPECT_EQ(fired, "pppp");
    EXPECT_EQ(p->timer.due, 1500U);
}

TEST_F(KtimerTest, APeriodicTimerCarriesIntoTheHighWordWhereverItGoesNext)
{
    // Its next due time crosses the low word's end: alone it keeps its
    // place, before a later timer too, behind an earlier one it moves.
    constexpr uint64_t next_due = (1ULL << 32) + 0x100;
    struct Case {
        const char *what;
        uint64_t other_due; // 0: no other timer
        uint64_t armed;
    };
    for (const Case &c : {Case{"alone", 0, next_due}, Case{"before a later one", next_due + 1, next_due},
                          Case{"behind an earlier one", next_due - 1, next_due - 1}}) {
        SCOPED_TRACE(c.what);
        fired.clear();
        Named *p = make("p");
        Named *other = make("o");
        // The next due time is 0xFFFFFF00 + 0x200 = 0x100000100, so the addition must carry into
        // the high word.
        ktimer_set_at(&p->timer, 0xFFFFFF00ULL, 0x200);
        if (c.other_due != 0) {
            ktimer_set_at(&other->timer, c.other_due, 0);
        }
        expire_at(0xFFFFFF00ULL);
        EXPECT_EQ(fired, "p");
        EXPECT_EQ(p->timer.due, next_due);
        EXPECT_EQ(fake_alarm.due, c.armed);
        expire_at(next_due);
        // An `other` due one tick earlier runs between the two expiries of `p`; one due a tick
        // later has not run yet.
        EXPECT_EQ(fired, c.other_due == next_due - 1 ? "pop" : "pp");
        // Both timers must leave the list here, or they would still be set during the next case.
        ktimer_remove(&p->timer);
        ktimer_remove(&other->timer);
    }
}

TEST_F(KtimerTest, ATimerRemovesItselfOrAnotherFromItsCallback)
{
    Named *self = make("s");
    Named *victim = make("v");
    Named *remover = make("r");
    self->remove_in_callback = &self->timer;
    remover->remove_in_callback = &victim->timer;
    ktimer_set_at(&self->timer, 2000, 10);
    ktimer_set_at(&remover->timer, 2000, 0);
    ktimer_set_at(&victim->timer, 2005, 0);
    // All three are already due at 3000, so the interrupt must honour removals made by callbacks
    // while it works through the list. The period of 10 would log more than one "s" if the
    // self-removal were lost.
    expire_at(3000);
    EXPECT_EQ(fired, "sr") << "the victim was removed before its turn";
    EXPECT_FALSE(ktimer_is_set(&self->timer));
    EXPECT_FALSE(ktimer_is_set(&victim->timer));
}

TEST_F(KtimerTest, DueTimesBeyondTheLowWordSortAsSixtyFourBits)
{
    Named *far = make("f");
    Named *near = make("n");
    // The low word here is just 5, so comparing low words alone would put this timer ahead of the
    // one at 0xFFFFFFF0.
    ktimer_set_at(&far->timer, (1ULL << 32) + 5, 0);
    ktimer_set_at(&near->timer, 0xFFFFFFF0ULL, 0);
    EXPECT_EQ(fake_alarm.due, 0xFFFFFFF0ULL);
    expire_at((1ULL << 32) + 4);
    EXPECT_EQ(fired, "n");
    EXPECT_EQ(fake_alarm.due, (1ULL << 32) + 5);
    expire_at((1ULL << 32) + 5);
    EXPECT_EQ(fired, "nf");
}

TEST_F(KtimerTest, AnInterruptWithNothingDueRunsNothingAndKeepsTheAlarm)
{
    Named *a = make("a");
    ktimer_set_at(&a->timer, 5000, 0);
    // One tick early: reach() leaves the alarm armed, so the checks below show that the interrupt
    // did not disarm or move it.
    expire_at(4999);
    EXPECT_EQ(fired, "");
    EXPECT_TRUE(fake_alarm.armed);
    EXPECT_EQ(fake_alarm.due, 5000U);
}

TEST_F(KtimerTest, ATimerWithoutCallbackIsRefused)
{
    // Value-initialised, so its callback is null. The refusal must also keep it off the list,
    // since it lives on this function's stack.
    ktimer_t bare{};
    EXPECT_EQ(ktimer_set(&bare, 10, 0), -EINVAL);
    EXPECT_FALSE(ktimer_is_set(&bare));
}

} // namespace
