/*
 * Checks password checksums and the lines that store them against fixed strings, so that a change
 * to either format shows.
 */
#include "libs/auth/passwordfile.h"

#include <gtest/gtest.h>

namespace veltrane::auth {
namespace {

TEST(PasswordFile, ChecksumsAndLines) {
  EXPECT_EQ(BasicChecksum("password"), "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
  EXPECT_EQ(DigestChecksum("admin", DigestRealm, "secret"), "e1f325eb8807bf3eaf757803ad96e0e1");
  EXPECT_EQ(JWTChecksum("admin", "secret"), "fe8cbb6039f42d95e35504ecaafdc620");

  // All three append to one string, so each must keep what is there and end its own line.
  std::string out;
  AppendHtpasswdLine(out, "admin", BasicChecksum("password"));
  AppendHtdigestLine(out, "admin", DigestRealm, "e1f325eb8807bf3eaf757803ad96e0e1");
  // The htjwt line leaves its middle field empty, and LockedChecksum is written as a bare "!",
  // giving "peer2peer::!".
  AppendHtjwtLine(out, "peer2peer", LockedChecksum);
  EXPECT_EQ(out,
            "admin:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n"
            "admin:Quorvane Corporation:e1f325eb8807bf3eaf757803ad96e0e1\n"
            "peer2peer::!\n");
}

}  // namespace
}  // namespace veltrane::auth
