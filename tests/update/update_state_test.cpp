// The update state in the registry: due-check boundaries, clamping, creation by
// the first increment, and where a reset or a deletion stops when a registry
// call fails.
#include <gtest/gtest.h>

#include <optional>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "update/engine/update_state.h"

namespace glint::testing {
namespace {

// 2020-01-01 00:00 UTC.
constexpr std::int64_t kNowUnixNs = 1577836800LL * 1000000000LL;
// The same instant as kNowUnixNs in FILETIME units, 100 ns steps since 1601: (1577836800 +
// 11644473600) s * 10^7 = 132223104000000000. The two constants must change together.
constexpr std::uint64_t kNowFileTime = 0x01D5C03669050000ull;

class UpdateStateTest : public MachineTest {
 protected:
  // The base fixture goes first. The 32-bit mode is what sends kUpdateStateKey to the WOW6432Node
  // place that Stored() reads, and the near-frozen clock lets tests compare stamps for exact
  // equality instead of a range.
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(true);
    ASSERT_TRUE(machine::SetClockScale(1e-12));  // the clock all but stands still
    ASSERT_TRUE(machine::SetClock(kNowUnixNs));
  }

  // Creates the key when it is missing, so a test can store a value before any update code has
  // run. A failed ASSERT here leaves only this helper; the calling test goes on.
  void Store(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdateStateKey, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), 0);
    RegCloseKey(key);
  }
  void StoreQword(const char16_t* name, std::uint64_t value) { Store(name, REG_QWORD, &value, 8); }
  void StoreDword(const char16_t* name, std::uint32_t value) { Store(name, REG_DWORD, &value, 4); }

  // The stored value as a number, nullopt when missing. Read in the 64-bit view
  // at its physical place, so the tests also prove where the 32-bit service's
  // key lies.
  std::optional<std::uint64_t> Stored(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Quillmark\\GlintPlayerSAU", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key))
      return std::nullopt;
    // Starts at zero because a REG_DWORD fills just the low four bytes; the upper half must
    // already be clear for the number to compare correctly.
    std::uint64_t value = 0;
    DWORD size = 8;
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc)
      return std::nullopt;
    return value;
  }
  // Opens the path in the caller's own registry view, unlike Stored(). A failure of any kind
  // counts as a missing key.
  bool KeyExists(const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key))
      return false;
    RegCloseKey(key);
    return true;
  }
  // Makes one matching registry call return ERROR_ACCESS_DENIED. Arm it after the test's own
  // setup, since the Store helpers and ResetUpdateState() go through the same registry functions.
  void FailCall(const char* call, const char* match) {
    ASSERT_TRUE(machine::AddFault({call, ERROR_ACCESS_DENIED, 0, 1, "", match}));
  }
};

TEST_F(UpdateStateTest, AFreshMachineIsDueAndTheFirstIncrementCreatesTheKey) {
  EXPECT_TRUE(IsUpdateCheckDue());
  // A marker value: a failed read must return false and leave the caller's variable untouched.
  std::uint32_t attempts = 99;
  EXPECT_FALSE(ReadUpdateAttempts(attempts));
  EXPECT_EQ(attempts, 99u);
  EXPECT_TRUE(IncrementUpdateAttempts());
  EXPECT_EQ(Stored(kUpdateAttemptsValue), 1u);
  EXPECT_TRUE(IncrementUpdateAttempts());
  ASSERT_TRUE(ReadUpdateAttempts(attempts));
  EXPECT_EQ(attempts, 2u);
}

TEST_F(UpdateStateTest, DueCheckBoundariesWithClampedFrequencies) {
  struct Case {
    std::optional<std::uint32_t> stored_frequency;  // nullopt: value missing
    std::uint64_t effective_days;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {0xFFFFFFFF, 3}};
  for (const auto& c : cases) {
    // The reset recreates the key and all three values, so the deletion below has a value to
    // delete. It also writes a frequency of 1, which has to go or the missing-value case would not
    // be tested.
    ASSERT_TRUE(ResetUpdateState());
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdateStateKey, 0, KEY_SET_VALUE, &key), 0);
    ASSERT_EQ(RegDeleteValueW(key, kCheckFrequencyValue), 0);
    RegCloseKey(key);
    if (c.stored_frequency)
      StoreDword(kCheckFrequencyValue, *c.stored_frequency);
    // For a stored 7 the clamp gives 3 days. A stamp exactly 3 days old makes the due time equal
    // to now, which is not yet due; one 100 ns unit older is due. So the comparison is strict.
    std::uint64_t span = c.effective_days * kFileTimeUnitsPerDay;
    StoreQword(kLastUpdateCheckValue, kNowFileTime - span);
    EXPECT_FALSE(IsUpdateCheckDue()) << c.effective_days;  // due time equals now: not yet
    StoreQword(kLastUpdateCheckValue, kNowFileTime - span - 1);
    EXPECT_TRUE(IsUpdateCheckDue()) << c.effective_days;
  }
}

TEST_F(UpdateStateTest, AStampInTheFuturePostponesTheCheck) {
  // No frequency is stored, so one day applies: a stamp 10 days ahead falls due just after day 11.
  // The clock then moves to day 12 and the check is due again.
  StoreQword(kLastUpdateCheckValue, kNowFileTime + 10 * kFileTimeUnitsPerDay);
  EXPECT_FALSE(IsUpdateCheckDue());
  ASSERT_TRUE(machine::SetClock(kNowUnixNs + 12 * 86400LL * 1000000000LL));
  EXPECT_TRUE(IsUpdateCheckDue());
}

TEST_F(UpdateStateTest, RecordStampsTheClockOrZero) {
  ASSERT_TRUE(RecordUpdateCheck(false));
  EXPECT_EQ(Stored(kLastUpdateCheckValue), kNowFileTime);
  EXPECT_FALSE(IsUpdateCheckDue());
  // True stores 0 in place of the time. Zero means 1601, so the next check is due whatever the
  // frequency.
  ASSERT_TRUE(RecordUpdateCheck(true));
  EXPECT_EQ(Stored(kLastUpdateCheckValue), 0u);
  EXPECT_TRUE(IsUpdateCheckDue());
}

TEST_F(UpdateStateTest, WriteCheckFrequencyClampsOnTheWayIn) {
  struct Case {
    std::optional<std::uint32_t> days;
    std::uint64_t stored;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {10, 3}};
  for (const auto& c : cases) {
    // A null pointer stands for no given frequency and is stored as 1. Larger values are cut
    // before they reach the registry, so 10 is stored as 3.
    ASSERT_TRUE(WriteCheckFrequency(c.days ? &*c.days : nullptr));
    EXPECT_EQ(Stored(kCheckFrequencyValue), c.stored);
  }
}

TEST_F(UpdateStateTest, ResetStopsAtTheFirstFailedWrite) {
  // Each row holds the values left after the reset, which writes attempts, last check and
  // frequency in that order. With LastUpdateCheck failing, attempts is already 0 while 1234 and 3
  // remain.
  struct Case {
    const char* failing_value;
    std::uint64_t attempts, last_check, frequency;
  } cases[] = {
      {"UpdateAttempts", 5, 1234, 3},
      {"LastUpdateCheck", 0, 1234, 3},
      {"CheckFrequency", 0, 0, 3},
      {nullptr, 0, 0, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(machine::ClearFaults());
    // These values differ from what a reset writes (0, 0 and 1), so an untouched value can be told
    // from a rewritten one. They are stored before the fault is armed, or the fault would hit this
    // setup.
    StoreDword(kUpdateAttemptsValue, 5);
    StoreQword(kLastUpdateCheckValue, 1234);
    StoreDword(kCheckFrequencyValue, 3);
    if (c.failing_value)
      FailCall("RegSetValueExW", c.failing_value);
    EXPECT_EQ(ResetUpdateState(), c.failing_value == nullptr);
    EXPECT_EQ(Stored(kUpdateAttemptsValue), c.attempts);
    EXPECT_EQ(Stored(kLastUpdateCheckValue), c.last_check);
    EXPECT_EQ(Stored(kCheckFrequencyValue), c.frequency);
  }
}

TEST_F(UpdateStateTest, DeletionRunsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* call;
    const char* match;
    bool attempts, last_check, frequency, key;  // what is left afterwards
  } cases[] = {
      {"RegOpenKeyExW", "GlintPlayerSAU", true, true, true, true},
      {"RegDeleteValueW", "UpdateAttempts", true, true, true, true},
      {"RegDeleteValueW", "LastUpdateCheck", false, true, true, true},
      {"RegDeleteValueW", "CheckFrequency", false, false, true, true},
      {"RegDeleteKeyW", "GlintPlayerSAU", false, false, false, true},
      {nullptr, nullptr, false, false, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(machine::ClearFaults());
    // Rebuilds the key and values that the previous row deleted, again before the fault is armed.
    ASSERT_TRUE(ResetUpdateState());
    if (c.call)
      FailCall(c.call, c.match);
    EXPECT_EQ(DeleteUpdateState(), c.call == nullptr) << (c.match ? c.match : "none");
    // In the first row the deletion itself must use up the RegOpenKeyExW fault; otherwise these
    // reads, which open the same key, would find nothing.
    EXPECT_EQ(Stored(kUpdateAttemptsValue).has_value(), c.attempts);
    EXPECT_EQ(Stored(kLastUpdateCheckValue).has_value(), c.last_check);
    EXPECT_EQ(Stored(kCheckFrequencyValue).has_value(), c.frequency);
    EXPECT_EQ(KeyExists(kUpdateStateKey), c.key);
  }
  EXPECT_TRUE(KeyExists(kUpdateStateParentKey));
}

TEST_F(UpdateStateTest, DeletionWithoutAttemptsDeletesNothing) {
  ASSERT_TRUE(RecordUpdateCheck(false));
  ASSERT_TRUE(WriteCheckFrequency(nullptr));
  // UpdateAttempts is the first value to be deleted, and its absence counts as a failure like any
  // other. The deletion stops there, so the other two values survive.
  EXPECT_FALSE(DeleteUpdateState());
  EXPECT_TRUE(Stored(kLastUpdateCheckValue).has_value());
  EXPECT_TRUE(Stored(kCheckFrequencyValue).has_value());
  EXPECT_FALSE(DeleteUpdateState());  // no key at all
  ASSERT_TRUE(machine::ClearFaults());
}

}  // namespace
}  // namespace glint::testing
