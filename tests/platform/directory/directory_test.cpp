/*
 * Tests directory sign-in at two levels. The text tests check, without a server, how filter values
 * are escaped, how a bind name is formed and how distinguished names are compared. The transport
 * tests call Authenticate against a local slapd shared by the whole suite, over StartTLS and
 * LDAPS. No user can sign in there, so they tell outcomes apart by the error text: a refused bind
 * means the connection stood, while "cannot connect" means it failed before that.
 */
#include "platform/directory/directory.h"

#include <csignal>

#include <gtest/gtest.h>

#include "support/directorypeers.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::directory {
namespace {

using testing::ReadFile;

// An asterisk, parentheses, a backslash and a NUL each become a backslash and two hex digits, so
// the value cannot alter the filter around it. Commas and non-ASCII bytes pass unchanged. The NUL
// row gives its length, as the text would otherwise end at the NUL.
TEST(DirectoryText, EscapeFilterValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"*", "\\2a"},
      {"a)(uid=*", "a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"CN=Smith\\, John,DC=x", "CN=Smith\\5c, John,DC=x"},
      {"grüße", "grüße"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilterValue(c.in), c.want) << c.in;
}

// A name that is already an e-mail address is kept. Any other gets an @ and the base's DC values,
// lower-cased and joined by dots: DC=A,DC=b,DC=c gives a.b.c.
TEST(DirectoryText, BindName) {
  struct Case {
    std::string user, base, want;
  } cases[] = {
      {"alice", "DC=A,DC=b,DC=c", "alice@a.b.c"},
      {"alice", "dc=veltrane,dc=test", "alice@veltrane.test"},
      {"alice@corp.example", "DC=other,DC=test", "alice@corp.example"},
      {"first.last@x.y", "DC=a", "first.last@x.y"},
      // Not e-mail addresses: the domain is added.
      {"a@", "DC=a,DC=b", "a@@a.b"},
      {"bad..dots@x.y", "DC=a", "bad..dots@x.y@a"},
      {"VELTRANE\\bob", "DC=veltrane,DC=test", "VELTRANE\\bob@veltrane.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(BindName(c.user, c.base), c.want) << c.user;
}

TEST(DirectoryText, DNComparison) {
  EXPECT_EQ(NormalizeDN("CN=Inner, CN=Users,DC=Veltrane,DC=Test"), "cn=inner,cn=users,dc=veltrane,dc=test");
  // A hex escape and a backslash before the comma are two spellings of the same value, so both
  // must normalize alike.
  EXPECT_EQ(NormalizeDN("cn=Smith\\2C John,dc=x"), NormalizeDN("CN=smith\\, john,DC=X"));
  // Text without an attribute and value, like the empty string, is no DN and yields no result.
  EXPECT_FALSE(NormalizeDN("Admins"));
  EXPECT_FALSE(NormalizeDN(""));

  struct Case {
    std::string dn, base;
    bool within;
  } cases[] = {
      {"CN=Admins,CN=Users,DC=veltrane,DC=test", "DC=veltrane,DC=test", true},
      {"cn=admins,cn=users,dc=VELTRANE,dc=TEST", "DC=veltrane,DC=test", true},
      {"DC=veltrane,DC=test", "DC=veltrane,DC=test", true},
      {"CN=Admins,DC=other,DC=test", "DC=veltrane,DC=test", false},
      {"CN=Admins,DC=xveltrane,DC=test", "DC=veltrane,DC=test", false},
      {"Admins", "DC=veltrane,DC=test", false},
  };
  // The base counts as within itself. Components must match whole, so dc=xveltrane is not under
  // dc=veltrane.
  for (const auto& c : cases) EXPECT_EQ(DNWithin(c.dn, c.base), c.within) << c.dn;
}

// The transport against a real OpenLDAP server: its tree is empty and a
// user-principal name is no DN there, so a bind that gets through TLS is
// refused with "Invalid DN syntax"; that answer proves the connection.
class DirectoryTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    tls_ = new testing::TLSFiles(testing::MakeTLSFiles(dir_->path().string(), "IP:127.0.0.1"));
    // A second authority that did not sign the server's certificate; the prefix keeps its files
    // apart from the first set in the same directory.
    other_ = new testing::TLSFiles(testing::MakeTLSFiles(dir_->path().string(), "IP:127.0.0.1", "other-"));
    if (tls_->ok) slapd_ = new testing::Slapd(dir_->path().string(), *tls_);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its files. The pointer is null, and the
    // delete does nothing, when no certificates could be made.
    delete slapd_;
    delete other_;
    delete tls_;
    delete dir_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    // Must come before the slapd_ check: without certificates slapd_ was never created and is
    // null.
    if (!tls_->ok) GTEST_SKIP() << "openssl could not make the test certificates";
    if (!slapd_->ok()) GTEST_SKIP() << slapd_->why();
  }

  Config Conf(Security s, std::string server = "127.0.0.1") const {
    Config c;
    c.server = std::move(server);
    c.security = s;
    // LDAPS has a port of its own, while StartTLS begins on the plain LDAP port and upgrades
    // there.
    c.port = s == Security::TLS ? slapd_->ldapsPort() : slapd_->ldapPort();
    c.baseDN = "DC=veltrane,DC=test";
    c.rootsPEM = ReadFile(tls_->ca);
    c.timeout = std::chrono::milliseconds(3000);
    return c;
  }

  static testing::TempDir* dir_;
  static testing::TLSFiles* tls_;
  static testing::TLSFiles* other_;
  static testing::Slapd* slapd_;
};
testing::TempDir* DirectoryTransport::dir_ = nullptr;
testing::TLSFiles* DirectoryTransport::tls_ = nullptr;
testing::TLSFiles* DirectoryTransport::other_ = nullptr;
testing::Slapd* DirectoryTransport::slapd_ = nullptr;

TEST_F(DirectoryTransport, ConnectsAndReachesTheBind) {
  struct Case {
    std::string name;
    Config c;
  } cases[] = {
      {"StartTLS", Conf(Security::StartTLS)},
      {"LDAPS", Conf(Security::TLS)},
  };
  // Blocks that are not certificates are passed over.
  cases[1].c.rootsPEM = ReadFile(tls_->key) + ReadFile(tls_->ca);
  for (const auto& c : cases) {
    auto [res, err] = Default()->Authenticate(c.c, "alice", "secret", {}, {"Admins"});
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find("Invalid DN syntax"), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message().find("cannot connect"), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_FALSE(res.bound);
  }
  // A name holding a NUL would bind as the text before it: it is never sent.
  auto [res, err] = Default()->Authenticate(cases[1].c, std::string("alice\0@x", 9), "secret", {}, {"Admins"});
  EXPECT_EQ(err.Message(), "the user name holds a NUL byte");
  EXPECT_FALSE(res.bound);
}

// In LDAP a simple bind with a name but an empty password counts as unauthenticated, and a server
// may answer it with success. Here the result is neither an error nor bound, so a caller must look
// at bound and not only at the error.
TEST_F(DirectoryTransport, EmptyPasswordNeverBinds) {
  for (Security s : {Security::StartTLS, Security::TLS}) {
    auto [res, err] = Default()->Authenticate(Conf(s), "alice", "", {}, {"Admins"});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(res.bound);
  }
}

TEST_F(DirectoryTransport, RefusesUntrustedOrMisnamedServers) {
  struct Case {
    std::string name;
    Config c;
  } cases[] = {
      {"StartTLS, name not in the certificate", Conf(Security::StartTLS, "localhost")},
      {"LDAPS, name not in the certificate", Conf(Security::TLS, "localhost")},
      {"StartTLS, another authority", Conf(Security::StartTLS)},
      {"LDAPS, another authority", Conf(Security::TLS)},
      {"LDAPS, system roots", Conf(Security::TLS)},
      {"StartTLS, system roots", Conf(Security::StartTLS)},
      {"LDAPS, no certificate in the file", Conf(Security::TLS)},
  };
  // These edits go by row number, so reordering the table breaks them. Rows 0 and 1 keep the right
  // authority and fail on the name alone, as the certificate covers only IP 127.0.0.1. Row 6 gets
  // a PEM file that holds a key but no certificate.
  cases[2].c.rootsPEM = cases[3].c.rootsPEM = ReadFile(other_->ca);
  cases[4].c.rootsPEM = cases[5].c.rootsPEM = std::nullopt;
  cases[6].c.rootsPEM = ReadFile(tls_->key);
  for (const auto& c : cases) {
    auto [res, err] = Default()->Authenticate(c.c, "alice", "secret", {}, {"Admins"});
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find("cannot connect"), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_FALSE(res.bound);
  }
}

TEST_F(DirectoryTransport, RefusedAndSilentServersFail) {
  std::signal(SIGPIPE, SIG_IGN);  // as the service does: a hang-up fails the write
  Config refused = Conf(Security::StartTLS);
  refused.port = testing::FreeLoopbackPort();
  testing::SilentListener silent;
  Config mute = Conf(Security::TLS);
  mute.port = silent.port();
  // Conf's 3000 ms would otherwise apply to each of the two mute cases.
  mute.timeout = std::chrono::milliseconds(300);
  // Copied after the port and timeout were set; a fresh Conf would point at slapd's plain port
  // instead of the silent listener.
  Config muteStartTLS = mute;
  muteStartTLS.security = Security::StartTLS;
  for (const Config& c : {refused, mute, muteStartTLS}) {
    auto [res, err] = Default()->Authenticate(c, "alice", "secret", {}, {"Admins"});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("cannot connect"), std::string::npos) << err.Message();
    EXPECT_FALSE(res.bound);
  }
}

}  // namespace
}  // namespace veltrane::directory
