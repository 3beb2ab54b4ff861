// Canonical admission of the largest drafts the store can hold, and their writing.
//
// "Maximal draft": every text at 8192 bytes of characters that the writer escapes, 8 packs and 32
// cell references of 128-byte references, a scene of 32 views, every reference known and 4 evidence
// slots. Its compact form is about half the metadata bound; the admitted input at the bound is the
// same draft with two texts written entirely as \u escapes and blanks up to exactly 131072 bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "census_counters.hpp"
#include "sl_client_core/bug_report.hpp"

namespace br = sl_client_core::bug_report;

namespace bug_report_bench {
namespace {

// Measures how long it takes to parse and to write the largest bug report draft. maximal_draft
// fills every field close to its limit, using texts made only of characters that need escaping.
// One parse benchmark reads the compact bytes of that draft, and the other reads maximal_input,
// which inflates the same draft to exactly MAX_METADATA_BYTES. The write benchmark serialises the
// draft again. Inputs are built before each timed loop, so only parsing or writing is measured.
std::string ref_text(char tag, std::size_t index) {
  std::string out(br::MAX_REF_BYTES, tag);
  const std::string n = std::to_string(index);
  // Overwrites the leading tag bytes instead of inserting, so the length stays at MAX_REF_BYTES.
  // Index 12 with tag 'c' gives "12ccc...", and because the tag is not a digit, different indexes
  // never give the same text.
  out.replace(0, n.size(), n);
  return out;
}

// Alternates two characters up to exactly MAX_TEXT_BYTES. Callers pass characters that the compact
// form escapes with a backslash, so 8192 bytes of text become 16384 bytes of output.
std::string escaped_text(char a, char b) {
  std::string out;
  out.reserve(br::MAX_TEXT_BYTES);
  for (std::size_t i = 0; i < br::MAX_TEXT_BYTES; ++i) out.push_back(i % 2 == 0 ? a : b);
  return out;
}

br::Draft maximal_draft() {
  // Starts with every context value unavailable; the assignments below then replace them with
  // known values, which take more room in the output.
  br::ReportContext ctx = br::ReportContext::unavailable(br::Platform::Linux);
  ctx.build = br::Available<br::BuildContext>::known(
      {std::string(64, 'a'), std::string(64, 'b'), br::Available<bool>::known(true)});
  ctx.render =
      br::Available<br::RenderContext>::known({br::Renderer::Vulkan, br::Profile::Standard});
  for (std::size_t i = 0; i < br::MAX_PACKS; ++i)
    ctx.packs.push_back({ref_text('p', i), std::string(64, 'c'), br::Profile::Hd});
  ctx.rules_ref = br::Available<std::string>::known(std::string(64, '1'));
  ctx.content_ref = br::Available<std::string>::known(std::string(64, '2'));
  ctx.session_correlation = br::Available<std::string>::known(std::string(64, '3'));
  ctx.place_ref = br::Available<std::string>::known(ref_text('q', 0));
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < br::MAX_CELL_REFS; ++i) cells.push_back(ref_text('c', i));
  ctx.cell_refs = br::Available<std::vector<std::string>>::known(cells);
  br::SceneContext scene;
  scene.tick = UINT64_MAX;
  for (std::uint16_t v = 0; v < br::MAX_SCENE_VIEWS; ++v)
    scene.views.push_back({v, br::MAX_VIEW_ACTORS});
  // The total has to agree with the views pushed above, each of which holds MAX_VIEW_ACTORS.
  scene.actors = static_cast<std::uint32_t>(br::MAX_SCENE_VIEWS * br::MAX_VIEW_ACTORS);
  scene.selected = br::Available<br::SelectedRow>::known({31, 65534});
  ctx.scene = br::Available<br::SceneContext>::known(scene);
  ctx.outcome = br::Available<br::ClientOutcome>::known(br::ClientOutcome::IntentRefused);

  br::Draft d;
  d.schema = std::string(br::DRAFT_SCHEMA);
  d.id = "0123456789abcdef0123456789abcdef";
  // Creation stays one millisecond before the update, and both stay below UNIX_MS_LIMIT.
  d.created_unix_ms = br::UNIX_MS_LIMIT - 2;
  d.updated_unix_ms = br::UNIX_MS_LIMIT - 1;
  d.description = escaped_text('"', '\\');
  d.expected = escaped_text('\n', '\t');
  d.reproduction = escaped_text('\\', '\r');
  d.category = br::Category::Performance;
  d.context = ctx;
  // Adds one slot per evidence kind, each with a known reference of the largest allowed size.
  for (auto kind : br::EVIDENCE_KINDS) {
    d.evidence.push_back(
        {kind, true,
         br::Available<br::EvidenceRef>::known({std::string(64, 'f'), br::MAX_EVIDENCE_BYTES})});
  }
  return d;
}

// `text` with every character of one string member written as a \u escape.
std::string with_unicode_escapes(std::string text, const std::string& member,
                                 const std::string& value) {
  // Rebuilds the value as the compact writer spells it, because the search below compares bytes.
  // Only the five escaped characters used by maximal_draft are handled; any others are copied
  // unchanged.
  std::string compact_value;
  for (char c : value) {
    switch (c) {
      case '"':
        compact_value += "\\\"";
        break;
      case '\\':
        compact_value += "\\\\";
        break;
      case '\n':
        compact_value += "\\n";
        break;
      case '\t':
        compact_value += "\\t";
        break;
      case '\r':
        compact_value += "\\r";
        break;
      default:
        compact_value.push_back(c);
    }
  }
  std::string escaped;
  for (char c : value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    escaped += buf;
  }
  // Matches the member name, colon and both quotes with no blanks between them, so it finds only a
  // whole value in compact form. Without a match the text is returned unchanged.
  const std::string from = "\"" + member + "\":\"" + compact_value + "\"";
  const auto at = text.find(from);
  if (at == std::string::npos) return text;
  text.replace(at, from.size(), "\"" + member + "\":\"" + escaped + "\"");
  return text;
}

std::string maximal_input() {
  const br::Draft d = maximal_draft();
  std::string text = br::write_compact(d);
  // Each character grows from two bytes to six, so one text of 8192 characters gains 32768 bytes
  // and the two together gain 65536.
  text = with_unicode_escapes(std::move(text), "description", d.description);
  text = with_unicode_escapes(std::move(text), "expected", *d.expected);
  // Blanks after the closing brace are plain JSON whitespace, so they add length without changing
  // the draft. A text already over the bound is left as it is, and the caller's size check then
  // rejects it.
  if (text.size() < br::MAX_METADATA_BYTES) text.resize(br::MAX_METADATA_BYTES, ' ');
  return text;
}

void BM_ParseDraftAtTheBound(benchmark::State& state) {
  const std::string input = maximal_input();
  // Checked once before timing, so that the loop can't end up measuring the quick rejection of a
  // bad input.
  if (input.size() != br::MAX_METADATA_BYTES || !br::Draft::parse(input)) {
    state.SkipWithError("the maximal input is not an admissible draft of exactly the bound");
    return;
  }
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    auto draft = br::Draft::parse(input);
    benchmark::DoNotOptimize(draft);
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ParseDraftAtTheBound)->Unit(benchmark::kMicrosecond);

void BM_ParseCompactMaximalDraft(benchmark::State& state) {
  const std::string input = *maximal_draft().to_bytes();
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    auto draft = br::Draft::parse(input);
    benchmark::DoNotOptimize(draft);
  }
  allocations.report(state);
  // Reports the compact size, which shows how far this input lies below the bound used by the
  // other parse benchmark.
  state.counters["input_bytes"] = static_cast<double>(input.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ParseCompactMaximalDraft)->Unit(benchmark::kMicrosecond);

void BM_WriteMaximalDraft(benchmark::State& state) {
  const br::Draft draft = maximal_draft();
  tessary_bench::AllocationCounter allocations;
  for (auto _ : state) {
    auto bytes = draft.to_bytes();
    benchmark::DoNotOptimize(bytes);
  }
  allocations.report(state);
}
BENCHMARK(BM_WriteMaximalDraft)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bug_report_bench
