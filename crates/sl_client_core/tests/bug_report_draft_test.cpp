/*
 * Follows a bug report draft from creation through validation and evidence handling to its two
 * written forms, the stored draft and the export. Draft::create, to_bytes and export_bytes refuse
 * bad input with the kind of the rule it breaks, and Draft::parse applies such rules to stored
 * bytes. Tables of small changes to the fixture drafts fix both the rules and the order in which
 * they are judged. Evidence slots carry their own consent, which decides what reaches the export.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bug_report/fixtures.hpp"

namespace br = sl_client_core::bug_report;
namespace json = sl_platform::json;
using namespace bug_report_fixtures;
using IR = br::InvalidReport;

namespace bug_report_draft_test {
namespace {

TEST(BugReportDraft, CreateFillsTheDraftAndValidates) {
  // One time argument fills both the creation and the update time. The description is stored
  // untrimmed, although a description made of white space alone is refused below.
  const auto draft = br::Draft::create(ID, 1234, "  leading blanks kept ", full_context());
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->schema, br::DRAFT_SCHEMA);
  EXPECT_EQ(draft->created_unix_ms, 1234u);
  EXPECT_EQ(draft->updated_unix_ms, 1234u);
  EXPECT_EQ(draft->description, "  leading blanks kept ");
  EXPECT_FALSE(draft->expected || draft->reproduction || draft->category);
  EXPECT_TRUE(draft->evidence.empty());

  struct Case {
    std::string name;
    std::string id;
    std::uint64_t created;
    std::string description;
    std::optional<IR> expected;
  };
  // Times must lie before 253402300800000, the first millisecond of the year 10000, and zero is
  // allowed. White space is judged by Unicode, not just ASCII. The upper-case id has the full 32
  // digits, so letter case is its one fault.
  const Case cases[] = {
      {"creation time 0", ID, 0, "x", std::nullopt},
      {"last millisecond of 9999", ID, 253402300799999, "x", std::nullopt},
      {"first millisecond of 10000", ID, 253402300800000, "x", IR::Context},
      {"blanks and line feeds only", ID, 1, " \n \n", IR::Text},
      {"Unicode white space only", ID, 1, "\xc2\xa0\xe3\x80\x80", IR::Text},
      {"empty description", ID, 1, "", IR::Text},
      {"description of 8193 bytes", ID, 1, std::string(8193, 'd'), IR::Text},
      {"upper-case id", "0123456789ABCDEF0123456789abcdef", 1, "x", IR::Id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context here is valid by itself, so a refusal must come from the id, time or description
    // of the case.
    const auto result = br::Draft::create(c.id, c.created, c.description,
                                          br::ReportContext::unavailable(br::Platform::Linux));
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

struct RuleCase {
  std::string name;
  std::function<void(br::Draft&)> change;
  // The first refusal that validate() must give; empty means that the changed draft is still
  // valid.
  std::optional<IR> expected;
};

// Builds a reference without checking it, so that cases can plant a bad digest or a size of zero
// and leave the refusal to validate().
br::Available<br::EvidenceRef> known_ref(std::string sha, std::uint64_t bytes) {
  return br::Available<br::EvidenceRef>::known({std::move(sha), bytes});
}

TEST(BugReportDraft, ValidationRulesInOrder) {
  // Cases that break two rules at once fix the order: schema, then id, then times, then texts,
  // then context. Moving a check changes the kind callers see for such drafts.
  const std::vector<RuleCase> cases = {
      {"the full draft", [](br::Draft&) {}, std::nullopt},
      {"schema of version 2", [](br::Draft& d) { d.schema = "tessary.bug_report_draft/2"; },
       IR::Version},
      {"schema before id",
       [](br::Draft& d) {
         d.schema = "";
         d.id = "";
       },
       IR::Version},
      {"id of 31 digits", [](br::Draft& d) { d.id.pop_back(); }, IR::Id},
      {"id before times",
       [](br::Draft& d) {
         d.id = "x";
         d.created_unix_ms = d.updated_unix_ms + 1;
       },
       IR::Id},
      {"created after updated", [](br::Draft& d) { d.created_unix_ms = d.updated_unix_ms + 1; },
       IR::Context},
      {"updated at the limit", [](br::Draft& d) { d.updated_unix_ms = 253402300800000; },
       IR::Context},
      {"times before texts",
       [](br::Draft& d) {
         d.updated_unix_ms = 253402300800000;
         d.description = "";
       },
       IR::Context},
      {"present but empty expected", [](br::Draft& d) { d.expected = ""; }, std::nullopt},
      {"expected with an escape character", [](br::Draft& d) { d.expected = "\x1b[0m"; }, IR::Text},
      {"reproduction of 8193 bytes", [](br::Draft& d) { d.reproduction = std::string(8193, 'r'); },
       IR::Text},
      {"reproduction of 8192 bytes", [](br::Draft& d) { d.reproduction = std::string(8192, 'r'); },
       std::nullopt},
      {"texts before context",
       [](br::Draft& d) {
         // Written as a counted string because the literal "\0" would convert to an empty string,
         // and an empty expected text is allowed.
         d.expected = std::string(1, '\0');
         d.context.packs[0].id = "";
       },
       IR::Text},
      {"context refusal", [](br::Draft& d) { d.context.packs[0].id = ""; }, IR::Context},
      {"context capacity", [](br::Draft& d) { d.context.packs.assign(9, d.context.packs[0]); },
       IR::Capacity},
      {"five slots with a repeated kind",
       [](br::Draft& d) {
         d.evidence.clear();
         // The fifth slot wraps round to the first kind (4 % 4 = 0), so the list is both too long
         // and has a repeated kind; Capacity shows that the count is judged first.
         for (int i = 0; i < 5; ++i) d.evidence.push_back({br::EVIDENCE_KINDS[i % 4], false, {}});
       },
       IR::Capacity},
      {"four slots",
       [](br::Draft& d) {
         d.evidence.clear();
         // One slot of each kind is the largest valid list, because kinds may not repeat.
         for (auto kind : br::EVIDENCE_KINDS)
           d.evidence.push_back({kind, true, known_ref(digest('a'), 1)});
       },
       std::nullopt},
      {"two slots of one kind",
       [](br::Draft& d) {
         d.evidence = {{br::EvidenceKind::Screenshot, false, {}},
                       {br::EvidenceKind::Screenshot, false, {}}};
       },
       IR::Evidence},
      {"artifact of 2097152 bytes",
       [](br::Draft& d) { d.evidence[0].artifact = known_ref(digest('a'), 2097152); },
       std::nullopt},
      {"artifact of 2097153 bytes",
       [](br::Draft& d) { d.evidence[0].artifact = known_ref(digest('a'), 2097153); },
       IR::Evidence},
      {"artifact of 0 bytes",
       [](br::Draft& d) { d.evidence[0].artifact = known_ref(digest('a'), 0); }, IR::Evidence},
      {"artifact digest with an upper-case digit",
       [](br::Draft& d) { d.evidence[0].artifact = known_ref(std::string(63, 'a') + "A", 5); },
       IR::Evidence},
      {"consent without an artifact, any reason",
       [](br::Draft& d) {
         // Consent and artifact are independent for validity: a slot may be consented to while its
         // artifact is unavailable. The export simply leaves such a slot out.
         d.evidence[0].consent = true;
         d.evidence[0].artifact =
             br::Available<br::EvidenceRef>::unknown(br::Unavailable::InvalidEvidence);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = full_draft();
    c.change(draft);
    // Kept to show that neither validation nor the writers alter the draft, even when they refuse
    // it.
    const auto before = draft;
    const auto result = draft.validate();
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
      // An invalid draft is never written.
      ASSERT_FALSE(draft.to_bytes().has_value());
      EXPECT_EQ(draft.to_bytes().error(), *c.expected);
      ASSERT_FALSE(draft.export_bytes().has_value());
      EXPECT_EQ(draft.export_bytes().error(), *c.expected);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    EXPECT_EQ(draft, before);
  }
}

TEST(BugReportDraft, SlotOperations) {
  auto draft = minimal_draft();
  // Consent needs an existing slot. Without one the call answers false and does not create a slot,
  // so consent cannot be given ahead of the evidence.
  EXPECT_FALSE(draft.set_consent(br::EvidenceKind::Screenshot, true));
  EXPECT_EQ(draft, minimal_draft());

  // Setting evidence for a new kind appends a slot at the end, with consent off; an artifact
  // without a value still takes a slot.
  draft.set_evidence(br::EvidenceKind::Screenshot, known_ref(digest('1'), 10));
  draft.set_evidence(br::EvidenceKind::DisclosedHighlight, known_ref(digest('2'), 20));
  draft.set_evidence(br::EvidenceKind::CrashArtifact, {});
  ASSERT_EQ(draft.evidence.size(), 3u);
  EXPECT_FALSE(draft.evidence[0].consent);
  EXPECT_TRUE(draft.set_consent(br::EvidenceKind::Screenshot, true));
  EXPECT_TRUE(draft.evidence[0].consent);

  // Attaching again keeps the slot's place and withdraws its consent.
  draft.set_evidence(br::EvidenceKind::Screenshot, known_ref(digest('3'), 30));
  EXPECT_EQ(draft.evidence[0].kind, br::EvidenceKind::Screenshot);
  EXPECT_FALSE(draft.evidence[0].consent);
  EXPECT_EQ(*draft.evidence[0].artifact.value(), (br::EvidenceRef{digest('3'), 30}));

  draft.remove_evidence(br::EvidenceKind::DisclosedHighlight);
  ASSERT_EQ(draft.evidence.size(), 2u);
  EXPECT_EQ(draft.evidence[0].kind, br::EvidenceKind::Screenshot);
  EXPECT_EQ(draft.evidence[1].kind, br::EvidenceKind::CrashArtifact);
  // Every slot of the kind goes, even in a draft that breaks the one-slot-per-kind rule.
  draft.evidence.push_back({br::EvidenceKind::Screenshot, true, {}});
  draft.remove_evidence(br::EvidenceKind::Screenshot);
  ASSERT_EQ(draft.evidence.size(), 1u);
  // The slot operations never touch the times.
  EXPECT_EQ(draft.created_unix_ms, 0u);
  EXPECT_EQ(draft.updated_unix_ms, 0u);
}

TEST(BugReportDraft, ExportTakesConsentedKnownArtifactsInDraftOrder) {
  auto draft = minimal_draft();
  // Each slot meets one of the two conditions for export: the first has consent but no artifact,
  // the second an artifact but no consent. Neither is exported, and the member is still written as
  // an empty array.
  draft.evidence = {
      {br::EvidenceKind::Screenshot, true,
       br::Available<br::EvidenceRef>::unknown(br::Unavailable::MissingEvidence)},
      {br::EvidenceKind::DisclosedHighlight, false, known_ref(digest('1'), 10)},
  };
  auto manifest = draft.export_manifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->evidence.empty());
  EXPECT_NE(draft.export_bytes()->find(R"("evidence":[])"), std::string::npos);

  // The middle slot lacks consent and is skipped, and the others keep their draft order. File
  // names such as crash.bin come from the kind, since slots hold no name.
  draft.evidence = {
      {br::EvidenceKind::CrashArtifact, true, known_ref(digest('1'), 10)},
      {br::EvidenceKind::SanitizedDiagnostics, false, known_ref(digest('2'), 20)},
      {br::EvidenceKind::Screenshot, true, known_ref(digest('3'), 30)},
  };
  draft.expected = "e";
  manifest = draft.export_manifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->schema, br::EXPORT_SCHEMA);
  EXPECT_EQ(manifest->expected, "e");
  EXPECT_EQ(manifest->context, draft.context);
  ASSERT_EQ(manifest->evidence.size(), 2u);
  EXPECT_EQ(manifest->evidence[0],
            (br::ExportEvidence{br::EvidenceKind::CrashArtifact, "crash.bin", {digest('1'), 10}}));
  EXPECT_EQ(
      manifest->evidence[1],
      (br::ExportEvidence{br::EvidenceKind::Screenshot, "screenshot.png", {digest('3'), 30}}));
  // No update time in an export; absent optionals are null.
  const std::string bytes = *draft.export_bytes();
  EXPECT_EQ(bytes.find("updated_unix_ms"), std::string::npos);
  EXPECT_NE(bytes.find(R"("reproduction":null,"category":null)"), std::string::npos);
}

TEST(BugReportDraft, RoundTripThroughBytes) {
  // The full draft covers filled members and the minimal one covers absent optionals and empty
  // lists.
  for (const auto& draft : {full_draft(), minimal_draft()}) {
    const auto bytes = draft.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    const auto back = br::Draft::parse(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, draft);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes->data());
    // The overload that takes raw bytes must agree with the one that takes text.
    EXPECT_EQ(br::Draft::parse(std::span<const std::uint8_t>(raw, bytes->size())), back);
    // Writing the parsed draft again gives the same bytes, so loading and saving does not change a
    // stored file.
    EXPECT_EQ(back->to_bytes(), bytes);
  }
}

// Nothing reads an export back as a document, but every member it shares with the draft is written
// in exactly the form that the draft reader admits.
TEST(BugReportDraft, ExportCarriesTheDraftMembersInTheirAdmittedForm) {
  const br::Draft draft = full_draft();
  const auto exported = json::parse(*draft.export_bytes());
  ASSERT_TRUE(exported.has_value());
  const json::Value stored = br::build_value(draft);
  // These seven members are shared in identical form. With schema and evidence, which are compared
  // separately or differ in shape, the export has 9 members; the update time is not among them.
  for (const char* member : {"id", "created_unix_ms", "description", "expected", "reproduction",
                             "category", "context"}) {
    SCOPED_TRACE(member);
    ASSERT_NE(exported->find(member), nullptr);
    EXPECT_EQ(*exported->find(member), *stored.find(member));
  }
  EXPECT_EQ(exported->find("schema")->as_string(), br::EXPORT_SCHEMA);
  EXPECT_EQ(exported->as_object().size(), 9u);
  // The exported context is admitted as a draft's context again.
  auto again = minimal_draft();
  again.context = draft.context;
  std::string text = br::write_compact(minimal_draft());
  // Splices the exported context into a minimal draft's text. This works because json::write gives
  // the same text for the context as write_compact puts inside the whole draft; if the two
  // differed, find would miss it and replace would throw.
  const std::string old_context = json::write(*br::build_value(minimal_draft()).find("context"));
  text.replace(text.find(old_context), old_context.size(), json::write(*exported->find("context")));
  EXPECT_EQ(br::Draft::parse(text), again);
}

// `text` padded with trailing blanks to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // Shortens a text that is longer than `size`, so callers must pass a size no smaller than the
  // text.
  text.resize(size, ' ');
  return text;
}

TEST(BugReportDraft, ParseBoundIsInclusive) {
  const std::string bytes = *full_draft().to_bytes();
  const auto at_bound = br::Draft::parse(padded(bytes, br::MAX_METADATA_BYTES));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(*at_bound, full_draft());
  EXPECT_EQ(br::Draft::parse(padded(bytes, br::MAX_METADATA_BYTES + 1)).error(), IR::Capacity);
  // Over the bound nothing is read: not even a hopeless text is judged.
  EXPECT_EQ(br::Draft::parse(std::string(br::MAX_METADATA_BYTES + 1, '!')).error(), IR::Capacity);
}

// Each refusal kind reaches a reader of stored drafts.
TEST(BugReportDraft, ParseRefusesWithEveryKind) {
  const std::string good = *minimal_draft().to_bytes();
  // Swaps the first occurrence of `from` in a good draft. The text must be present: replace throws
  // when find has returned npos, so a change of the written form shows up here at once.
  const auto with = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    IR expected;
  };
  std::string big_packs = R"("packs":[)";
  // Nine packs with distinct ids and proper digests, so the count is the one rule broken.
  for (int i = 0; i < 9; ++i) {
    if (i) big_packs += ",";
    big_packs += R"({"id":"p)" + std::to_string(i) + R"(","manifest_sha256":")" + digest('a') +
                 R"(","profile":"hd"})";
  }
  big_packs += "]";
  // A valid slot by itself; it is placed twice in the evidence case to break the rule of one slot
  // per kind.
  const std::string slot =
      R"({"kind":"screenshot","consent":false,"artifact":{"state":"unavailable","reason":"not_captured"}})";
  // Renaming "id" to "ID" keeps the JSON well formed, so Malformed also covers wrong member names.
  // The bad id has the right length of 32 but uses a letter that is not a hex digit.
  const std::vector<Case> cases = {
      {"malformed", with(R"("id":)", R"("ID":)"), IR::Malformed},
      {"version", with("tessary.bug_report_draft/1", "tessary.bug_report_draft/2"), IR::Version},
      {"text", with(R"("description":"x")", R"("description":" ")"), IR::Text},
      {"context", with(R"("updated_unix_ms":0)", R"("updated_unix_ms":253402300800000)"),
       IR::Context},
      {"capacity", with(R"("packs":[])", big_packs), IR::Capacity},
      {"id", with(ID, std::string(32, 'g')), IR::Id},
      {"evidence", with(R"("evidence":[])", R"("evidence":[)" + slot + "," + slot + "]"),
       IR::Evidence},
      {"capacity of the bytes", padded(good, br::MAX_METADATA_BYTES + 1), IR::Capacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = br::Draft::parse(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(BugReportDraft, AbsentAndNullOptionalMembers) {
  const std::string good = *minimal_draft().to_bytes();
  std::string without = good;
  // The trailing comma is removed with the member, so the rest is still well-formed JSON and the
  // refusal is due to the missing member. An optional text must be present and null to mean
  // absent.
  const std::string member = R"("expected":null,)";
  without.erase(without.find(member), member.size());
  EXPECT_EQ(br::Draft::parse(without).error(), IR::Malformed);
  const auto with_null = br::Draft::parse(good);
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->expected.has_value());
}

}  // namespace
}  // namespace bug_report_draft_test
