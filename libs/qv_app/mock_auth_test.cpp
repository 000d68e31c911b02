#include "qv_app/mock_auth.hpp"

#include "qv_app/test_support.hpp"

namespace qv_app::test {
namespace {

using qv_core::ports::auth::Credentials;
using mock_auth::MockAuthProvider;

qv_core::Result<qv_core::ports::auth::AuthOutcome> authenticate(std::string identifier, std::string secret) {
  MockAuthProvider provider;
  return run(provider.authenticate(Credentials{std::move(identifier), qv_core::SecretString(std::move(secret))}));
}

TEST(MockAuth, AcceptsAnyIdentifierThatIsNotBlankWithAnyNonEmptySecret) {
  for (std::string identifier : {"ann", "  ann  ", "a", "\u00e9l\u00e8ve", " x\t"}) {
    SCOPED_TRACE(identifier);
    auto outcome = authenticate(identifier, " ");  // a blank secret is still a secret
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->user.display_name, identifier);
    EXPECT_EQ(outcome->user.email, identifier);
    EXPECT_EQ(outcome->user.provider, "mock");
    // User id minted first, then the session id: both version 7, in order.
    EXPECT_EQ(outcome->user.id.to_string()[14], '7');
    EXPECT_EQ(outcome->session_id.to_string()[14], '7');
    EXPECT_LT(outcome->user.id.uuid(), outcome->session_id.uuid());
  }
}

TEST(MockAuth, RefusesABlankIdentifierOrAnEmptySecretForTheNilDevice) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "pw"},     {" ", "pw"},     {"\t\r\n\v\f", "pw"}, {"\u2003\u2028\u3000", "pw"},
      {"\u0085", "pw"}, {"ann", ""}, {"", ""},
  };
  for (const auto& [identifier, secret] : refused) {
    SCOPED_TRACE(identifier);
    auto outcome = authenticate(identifier, secret);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), qv_core::CoreError::not_authenticated(qv_core::DeviceId()));
    EXPECT_EQ(outcome.error().display(), "no active session for device 00000000-0000-0000-0000-000000000000");
  }
}

TEST(MockAuth, EverySignInIsANewUser) {
  auto a = authenticate("ann", "pw");
  auto b = authenticate("ann", "pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->user.id, b->user.id);
  EXPECT_NE(a->session_id, b->session_id);
}

TEST(MockAuth, NameAndRevoke) {
  MockAuthProvider provider;
  EXPECT_EQ(provider.name(), "mock");
  EXPECT_TRUE(run(provider.revoke(qv_core::SessionId::new_v7())));
}

}  // namespace
}  // namespace qv_app::test
