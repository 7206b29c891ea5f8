// The public keys conversation: every record with a key becomes a pair, in
// the server's order, whatever bytes the user name holds.
#include "v9client/syncsshkeys.h"

#include "tests/v9client/v9fixture.h"

namespace {

using v9test::Has;

class SyncSshKeysTest : public v9test::ServerTest {};

TEST_F(SyncSshKeysTest, PairsComeInServerOrder)
{
    const std::string a = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAlice00001";
    const std::string b = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQKeyOfBob00002 x\\x00y\\x0az";
    Admin({"key", "add", "bob", "desk"}, b + "\n");
    Admin({"key", "add", "alice", "laptop"}, a + "\n");
    {
        QB::SyncSshKeys q(&settings);
        EXPECT_EQ((QB::SshKeysList{{a, "alice"}, {b, "bob"}}), q.SshKeys());
    }
    // The switch names the comment as the user, decoded; no comment, no user.
    Admin({"fault", "set", "pubkeys-user-from-comment", "1"});
    {
        QB::SyncSshKeys q(&settings);
        EXPECT_EQ((QB::SshKeysList{{a, ""}, {b, std::string("x\0y\nz", 5)}}), q.SshKeys());
    }
    {
        QB::SyncSshKeys q(&settings);
        EXPECT_EQ((QB::SshKeysList{{b, std::string("x\0y\nz", 5)}}),
                  q.GetSshKey("ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABAAABgQKeyOfBob00002"));
    }
    {
        QB::SyncSshKeys q(&settings);
        EXPECT_TRUE(q.GetSshKey("ssh-rsa", "AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAlice00001").empty());
    }
    EXPECT_TRUE(Has(Trace(), "\tkorvo\tpubkeys\t-t\tssh-rsa\t-k\tAAAAB3NzaC1yc2E")) << Trace();
}

}  // namespace
