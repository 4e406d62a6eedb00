// The single-instance socket of the Linux backend: its message form, a second start whose
// message is too large, and the listener of a process out of file descriptors.
#include "single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string private_socket(const test::TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  return (dir.path() / "i.sock").string();
}

TEST(InstanceMessage, RoundTripsAndArrivesInAnyCut) {
  const InstanceMessage message{{"tolvera://auth/x", "", std::string(5000, 'a')}, "/home/é"};
  const std::string bytes = encode_instance_message(message);
  for (size_t cut = 0; cut < bytes.size(); cut += 97) {
    auto partial = decode_instance_message(std::string_view(bytes).substr(0, cut));
    ASSERT_TRUE(partial.has_value()) << cut;
    EXPECT_FALSE(partial->has_value()) << cut;
  }
  auto whole = decode_instance_message(bytes);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->args, message.args);
  EXPECT_EQ((*whole)->cwd, message.cwd);
  EXPECT_FALSE(decode_instance_message(bytes + "x").has_value());
  EXPECT_FALSE(decode_instance_message("TVSX").has_value());
}

TEST(InstanceClaim, ASecondStartWithTooLargeAMessageSaysSo) {
  test::TempDir dir;
  const std::string path = private_socket(dir);
  auto first = claim_single_instance(path, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, InstanceRole::Primary);

  const std::vector<InstanceMessage> too_large = {
      {{std::string(2 << 20, 'x')}, "/"},
      {std::vector<std::string>(5000, "a"), "/"},
  };
  for (const auto& message : too_large) {
    auto second = claim_single_instance(path, message);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->role, InstanceRole::Secondary);
    EXPECT_FALSE(second->delivered);
    EXPECT_EQ(second->failure, HandOverFailure::TooLarge);
    EXPECT_NE(second->error.find("too large to hand to the running instance"), std::string::npos)
        << second->error;
  }
}

// Out of descriptors, a pending connection keeps the socket readable; the listener must wait
// for descriptors instead of retrying without pause, and serve the start once it can.
TEST(InstanceAcceptorTest, OutOfDescriptorsItPausesAndServesLater) {
  test::TempDir dir;
  const std::string path = private_socket(dir);
  auto r = test::run_in_child([&] {
    auto claim = claim_single_instance(path, {});
    if (!claim || !claim->listener) ::_exit(2);
    bool delivered = false;
    InstanceAcceptor acceptor(claim->listener->fd(), [&](InstanceMessage m) {
      delivered = m.args == std::vector<std::string>{"x"};
    });

    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const std::string bytes = encode_instance_message({{"x"}, "/"});
    if (::send(client, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      ::_exit(4);

    // Use up every descriptor the process may open.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

    // Wakes the loop regularly so the window ends on time.
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    const uint64_t starved = acceptor.attempts();
    std::printf("accept attempts while out of descriptors: %llu\n",
                static_cast<unsigned long long>(starved));

    for (int fd : filler) ::close(fd);
    until = std::chrono::steady_clock::now() + 20s;
    while (!delivered && std::chrono::steady_clock::now() < until)
      g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    ::close(client);
    if (starved > 20) ::_exit(5);
    if (!delivered) ::_exit(6);
  });
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace
}  // namespace tolvera::platform::linux_backend
