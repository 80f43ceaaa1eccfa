/*
 * Exercises StateStore against the fixture's database through one life cycle: an empty state, a
 * stored identity, a paired device, a reset and a new identity. Each stage builds on the rows the
 * earlier one left, so the order of the steps matters.
 */
#include "remote/store.hpp"

#include "remote/fixture_test.hpp"
#include "remote/pairing.hpp"
#include "remote/streams.hpp"

namespace velmo::remote {
namespace {

class StateStoreTest : public testing::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the pointers below could be dereferenced unset.
    if (HasFatalFailure()) return;
    store_.emplace(*db_, *sealer_);
  }
  // Optional because a StateStore needs its references at construction, and the fixture has them
  // ready once the base SetUp has run.
  std::optional<StateStore> store_;
};

// The identity the relay serves is the stored one, read back as PEM that
// the relayed TLS accepts; a reset forgets it with every device.
TEST_F(StateStoreTest, TheRelayServesTheStoredIdentityUntilAReset) {
  Context ctx;
  auto fresh = store_->Load(ctx);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_FALSE(fresh->Enabled);
  EXPECT_FALSE(fresh->Id);

  std::string route = identity();
  auto st = store_->Load(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Enabled);
  ASSERT_TRUE(st->Id);
  EXPECT_EQ(st->Id->Route, route);
  EXPECT_TRUE(StreamTLS(*st->Id, nullptr)) << "the stored key and certificate make a TLS server";

  Added a = add(route, "Phone", key(1));
  auto passes = store_->PassHashes(ctx);
  ASSERT_TRUE(passes);
  EXPECT_EQ(*passes, std::vector<std::string>{PassHash(a.relayPass)});
  auto byKey = store_->DeviceByKey(ctx, key(1));
  ASSERT_TRUE(byKey && *byKey);
  EXPECT_EQ((*byKey)->TokenID, a.device.TokenID);
  // The star unwraps the Result, so this expects a lookup that worked and found no device.
  EXPECT_FALSE(*store_->DeviceByKey(ctx, key(2)));
  auto seen = store_->SeeDevice(ctx, a.device.ID);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(count("SELECT count(*) FROM remote_devices WHERE last_seen_at IS NOT NULL"), 1);
  EXPECT_FALSE(*store_->SeeDevice(ctx, a.device.ID + 1));

  // Sets a cap first, so that the empty CappedUntil below shows the reset cleared it.
  ASSERT_TRUE(store_->SetCapped(ctx, store_->Now()));
  ASSERT_TRUE(store_->Reset(ctx));
  auto after = store_->Load(ctx);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Enabled);
  EXPECT_FALSE(after->Id);
  EXPECT_FALSE(after->CappedUntil);
  EXPECT_FALSE(*store_->DeviceByKey(ctx, key(1)));
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE kind = 'remote' AND revoked_at IS NULL"), 0);

  auto made = store_->NewIdentity(ctx);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_NE(made->Route, route);
  EXPECT_EQ(store_->Load(ctx)->Id->Route, made->Route);
}

}  // namespace
}  // namespace velmo::remote
