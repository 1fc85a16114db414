/*
 * Puts one DevicePermissions object through a chain of grants and revocations made on the store it
 * was built from, and checks its answer after each change. The steps share one store and one
 * device row, so each starts from what the step before it left. The store is then asked the same
 * question directly, and both must give the outcome the step names.
 */
#include "agentd/store/device_permissions.hpp"

#include <functional>

#include "agentd/store/errors.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using test_support::FailsWith;
using test_support::Succeeds;
using Words = std::vector<std::string>;

class DevicePermissionsTest : public test_support::StoreTest {};

// Each check stands for one output chunk: a change through the store must show at the
// very next one, however many checks the cache answered before it.
TEST_F(DevicePermissionsTest, EveryGrantAndRevocationShowsAtTheNextCheck) {
  auto store = open();
  DevicePermissions permissions(store, "dev");
  const std::array<std::string_view, 2> agent_io = {"task", "approval"};
  const auto not_authorized = errors::device_not_authorized();
  const auto lacks = errors::permission_missing();
  struct Step {
    std::string change;
    // ASSERT macros return from the enclosing function, so they compile only in a callable that
    // returns void.
    std::function<void()> apply;
    std::optional<types::TesselError> error;
  };
  const std::vector<Step> steps = {
      {"never paired", [] {}, not_authorized},
      {"granted",
       [&] {
         ASSERT_THAT(store->grant("dev", "D", Words{"task", "approval"}), Succeeds());
       },
       std::nullopt},
      {"another device revoked",
       [&] {
         // A change to another device must leave the answer for "dev" as it was.
         ASSERT_THAT(store->grant("other", "O", Words{"view"}), Succeeds());
         ASSERT_THAT(store->revoke("other"), Succeeds());
       },
       std::nullopt},
      {"revoked", [&] { ASSERT_THAT(store->revoke("dev"), Succeeds()); }, not_authorized},
      {"granted again",
       [&] {
         ASSERT_THAT(store->grant("dev", "D", Words{"task", "approval"}), Succeeds());
       },
       std::nullopt},
      {"granted with one of the two",
       [&] { ASSERT_THAT(store->grant("dev", "D", Words{"approval"}), Succeeds()); }, lacks},
      {"granted with none", [&] { ASSERT_THAT(store->grant("dev", "D", Words{}), Succeeds()); },
       lacks},
      {"granted with both and more",
       [&] {
         // Neither the order of the granted words nor an extra one matters, as long as both
         // required words are there.
         ASSERT_THAT(store->grant("dev", "D", Words{"view", "approval", "task"}), Succeeds());
       },
       std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    // The first round is the check right after the change; the other two repeat it with nothing
    // changed in between.
    for (int chunk = 0; chunk < 3; ++chunk) {
      auto result = permissions.authorize(agent_io);
      if (step.error) {
        EXPECT_THAT(result, FailsWith(*step.error));
      } else {
        EXPECT_THAT(result, Succeeds());
      }
    }
    // The same answers as the store's own check, which reads the row every time.
    if (step.error) {
      EXPECT_THAT(store->authorize("dev", agent_io), FailsWith(*step.error));
    } else {
      EXPECT_THAT(store->authorize("dev", agent_io), Succeeds());
    }
  }
}

}  // namespace
}  // namespace agentd::store
