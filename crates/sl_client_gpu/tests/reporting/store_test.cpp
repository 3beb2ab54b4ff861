// The draft store front end: limits, ticket numbering, refusals that return the command whole,
// the bounded queue and the worker's lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "reporting/report_support.hpp"
#include "sl_client_gpu/reporting.hpp"

namespace store_test {
namespace {

using namespace sl_client_gpu::reporting;
using report_test::draft;
using report_test::ID_A;
using report_test::TempRoot;

// Polls until a reply or a failure arrives (at most five seconds).
StoreResult<Reply> next_reply(DraftStore& store) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    auto r = store.poll();
    if (!r) return std::unexpected(r.error());
    if (*r) return std::move(**r);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unexpected(Failure::of(FailureKind::Busy));
}

DraftStore ready_store(const std::string& root) {
  auto store = DraftStore::start(root, {});
  EXPECT_TRUE(store.has_value());
  auto first = next_reply(*store);
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(first->ticket, 0u);
  EXPECT_TRUE(first->result && std::holds_alternative<Ready>(*first->result));
  return std::move(*store);
}

TEST(DraftStore, StartChecksLimitsAndRootLength) {
  TempRoot tmp;
  for (StoreLimits bad : {StoreLimits{0, 1}, StoreLimits{33, 1}, StoreLimits{1, 0}, StoreLimits{1, 33554433}})
    EXPECT_EQ(DraftStore::start(tmp / "s", bad).error().display(), "Capacity");
  EXPECT_FALSE(std::filesystem::exists(tmp / "s"));  // nothing was started
  auto edge = DraftStore::start(tmp / "s", StoreLimits{32, 33554432});
  ASSERT_TRUE(edge.has_value());
  EXPECT_TRUE(std::move(*edge).shutdown().has_value());

  std::string long_root = "/" + std::string(4095, 'a');
  auto at_bound = DraftStore::start(long_root, {});
  ASSERT_TRUE(at_bound.has_value());  // 4096 bytes pass; the worker then refuses the name itself
  EXPECT_FALSE(next_reply(*at_bound)->result.has_value());
  EXPECT_EQ(DraftStore::start(long_root + "a", {}).error().display(), "UnsafePath");
}

TEST(DraftStore, FailedStartAnswersTicketZeroThenDisconnected) {
  // The calls right after the failure must not depend on how soon the worker's thread ends, so
  // the start is repeated to give a late ending many chances to show.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto store = DraftStore::start("relative/root", {});
    ASSERT_TRUE(store.has_value());
    auto submitted = store->try_submit(List{});  // queued while opening: never answered
    auto first = next_reply(*store);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->ticket, 0u);
    EXPECT_EQ(first->result.error().display(), "UnsafePath");
    for (int i = 0; i < 2; ++i) {
      auto later = store->poll();
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error().display(), "Disconnected");
    }
    auto refused = store->try_submit(Load{ID_A});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason.display(), "Disconnected");
    EXPECT_EQ(std::get<Load>(refused.error().command).id, ID_A);
    (void)submitted;
    EXPECT_TRUE(std::move(*store).shutdown().has_value());
  }
}

TEST(DraftStore, SubmissionChecksReturnTheCommandWhole) {
  TempRoot tmp;
  DraftStore store = ready_store(tmp / "s");
  auto bad = draft();
  bad.id = "ABC";
  bad.description = "";  // also invalid, but the id is checked first
  auto r = store.try_submit(Save{bad});
  EXPECT_EQ(r.error().reason.display(), "Invalid(Id)");
  EXPECT_EQ(std::get<Save>(r.error().command).draft, bad);
  auto blank = draft();
  blank.description = "   ";
  EXPECT_EQ(store.try_submit(Save{blank}).error().reason.display(), "Invalid(Text)");
  EXPECT_EQ(store.try_submit(Attach{ID_A, report_test::br::EvidenceKind::Screenshot, {}}).error().reason.display(),
            "Capacity");
  auto over = store.try_submit(
      Attach{ID_A, report_test::br::EvidenceKind::Screenshot, std::vector<std::uint8_t>(2097153, 1)});
  EXPECT_EQ(over.error().reason.display(), "Capacity");
  EXPECT_EQ(std::get<Attach>(over.error().command).bytes.size(), 2097153u);
  EXPECT_EQ(store.try_submit(Export{ID_A, "/" + std::string(4096, 'x')}).error().reason.display(), "UnsafePath");
  EXPECT_EQ(store.next_ticket(), 1u);  // no refusal consumed a ticket

  // Accepted commands: 2 MiB of evidence passes submission (the worker then answers NotFound).
  auto t1 = store.try_submit(Attach{ID_A, report_test::br::EvidenceKind::Screenshot,
                                    std::vector<std::uint8_t>(2097152, 1)});
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(*t1, 1u);
  EXPECT_EQ(*store.try_submit(Export{ID_A, "relative/out"}), 2u);
  EXPECT_EQ(*store.try_submit(List{}), 3u);
  auto a = next_reply(store);
  EXPECT_EQ(a->ticket, 1u);
  EXPECT_EQ(a->result.error().display(), "NotFound");
  auto b = next_reply(store);
  EXPECT_EQ(b->ticket, 2u);
  EXPECT_EQ(b->result.error().display(), "NotFound");  // no draft yet, read before the path
  auto c = next_reply(store);
  EXPECT_EQ(c->ticket, 3u);
  EXPECT_TRUE(c->result.has_value());
  EXPECT_TRUE(std::move(store).shutdown().has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "s/.draft-store.lock"));
}

TEST(DraftStore, QueueFillsToBusyAndTicketsStayConsecutive) {
  TempRoot tmp;
  auto started = DraftStore::start(tmp / "s", {});
  ASSERT_TRUE(started.has_value());
  DraftStore store = std::move(*started);
  // Nothing is polled: the worker fills the reply channel (ticket 0 and three replies), blocks on
  // the fourth reply, and four more commands wait in the command channel. Busy refusals on the
  // way (a slow worker) are retried until those eight are in.
  std::uint64_t accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (accepted < 8 && std::chrono::steady_clock::now() < deadline) {
    auto r = store.try_submit(Save{draft()});
    if (r) {
      EXPECT_EQ(*r, accepted + 1);
      ++accepted;
    } else {
      EXPECT_EQ(r.error().reason.display(), "Busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(accepted, 8u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto refused = store.try_submit(Save{draft()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason.display(), "Busy");
  EXPECT_EQ(std::get<Save>(refused.error().command).draft, draft());
  // Ticket 0 comes first, then every reply in submission order.
  for (std::uint64_t expected = 0; expected <= accepted; ++expected) {
    auto reply = next_reply(store);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ticket, expected);
    if (expected > 0) {
      EXPECT_TRUE(reply->result.has_value());
    }
  }
  EXPECT_EQ(*store.try_submit(List{}), accepted + 1);
  EXPECT_EQ(next_reply(store)->ticket, accepted + 1);
  EXPECT_TRUE(std::move(store).shutdown().has_value());
}

TEST(DraftStore, ShutdownDropsUndeliveredRepliesAndReleasesTheLock) {
  TempRoot tmp;
  DraftStore store = ready_store(tmp / "s");
  ASSERT_TRUE(store.try_submit(Save{draft()}).has_value());
  ASSERT_TRUE(store.try_submit(List{}).has_value());
  EXPECT_TRUE(std::move(store).shutdown().has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "s/.draft-store.lock"));
  // A dropped store detaches its worker, which closes the storage by itself.
  {
    DraftStore dropped = ready_store(tmp / "s");
    ASSERT_TRUE(dropped.try_submit(List{}).has_value());
  }
  for (int i = 0; i < 500 && std::filesystem::exists(tmp / "s/.draft-store.lock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(std::filesystem::exists(tmp / "s/.draft-store.lock"));
}

TEST(NewId, LowerCaseHex) {
  for (int i = 0; i < 50; ++i) {
    auto id = new_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(report_test::br::valid_id(*id)) << *id;
  }
  EXPECT_EQ(Failure::from(report_test::br::InvalidReport::Id).display(), "Invalid(Id)");
  EXPECT_EQ(Failure::of(FailureKind::Busy).display(), "Busy");
  EXPECT_EQ(Failure::from(sl_platform::fs::IoKind::NotFound).display(), "Io(NotFound)");
}

}  // namespace
}  // namespace store_test
