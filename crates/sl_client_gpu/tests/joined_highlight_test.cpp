// Public highlight files: the context, save and load, the verification order with every
// refusal, the inclusive bounds, replay at every cursor and seeks on the worker thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/public/highlight.hpp"
#include "sl_platform/crypto.hpp"
#include "support/joined/joined_fixtures.hpp"

namespace joined_highlight_test {
namespace {

using namespace sl_client_gpu::joined;
using namespace joined_fixtures;
namespace core = sl_client_core;
namespace fsys = std::filesystem;

// Saves a live recording as a highlight, loads and replays it, then edits images and records to
// see where they are refused. An image is 16 bytes of magic, 188 of context, an 8-byte length, the
// recording and a 32-byte digest, which puts 244 bytes around the recording. The digest covers all
// that precedes it, so an edit aimed at a check behind the checksum must be followed by redigest.
// Loading verifies these parts before the records are replayed from the opening keyframe to a
// cursor. The last test runs save, load and seek through HighlightJob.
struct TempDir {
  fsys::path path;
  TempDir() {
    char tmpl[] = "/tmp/joined-highlight-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fsys::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// The stream iterators copy raw bytes without skipping whitespace. A file that cannot be opened
// gives an empty result, not an error.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_all(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Recomputes the trailing digest after an edit.
void redigest(Bytes& image) {
  const auto d = sl_platform::crypto::sha256(std::span(image).first(image.size() - 32));
  std::copy(d.begin(), d.end(), image.end() - 32);
}
// The length sits at offset 204, after magic and context, lowest byte first. For 4'194'348, which
// is 0x40002c, the bytes are 2c 00 40 and five zeros. The digest is left as it was.
void set_length(Bytes& image, std::uint64_t length) {
  for (int i = 0; i < 8; ++i) image[204 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::vector<core::KnownRow> rows_of(const core::ClientCore& c) { return {c.known().begin(), c.known().end()}; }

TEST(HighlightContext, LayoutAndCanonicalDigits) {
  const auto ctx = highlight::context_bytes(identity()).value();
  EXPECT_EQ(ctx[0], 0x5b);
  EXPECT_EQ(ctx[16], 0x9c);
  EXPECT_EQ(ctx[48], 0x46);
  EXPECT_EQ(ctx[80], 0x43);
  EXPECT_EQ(ctx[112], 0xaa);
  EXPECT_EQ(ctx[144], 0x01);
  EXPECT_EQ(ctx[175], 0xef);
  // The catalog identity is written highest byte first, unlike the file's length field: 7 in four
  // bytes, then 0xff in eight. These 12 bytes end the context at 176 + 12 = 188.
  const std::array<std::uint8_t, 12> catalog = {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0xff};
  EXPECT_TRUE(std::equal(catalog.begin(), catalog.end(), ctx.begin() + 176));
  // A revision has to be 64 lowercase hex digits. The bad values are uppercase, one digit short,
  // one digit long, and made of a letter outside a to f.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    auto id = identity();
    id.content_revision = bad;
    const auto r = highlight::context_bytes(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Admission: public content identity is not canonical");
  }
}

TEST(HighlightFile, SaveLoadAndSeekEveryCursor) {
  TempDir dir;
  const auto rec = live_recording();
  ASSERT_EQ(rec.records.front().kind, core::RecordKind::Keyframe);
  const auto r = reader();
  const auto path = dir.file("clip.highlight");
  ASSERT_TRUE(r.save_new(path, rec));
  const auto image = read_all(path);
  EXPECT_EQ(image.size(), core::write_highlight_recording(rec).size() + 244);
  EXPECT_TRUE(std::equal(highlight::MAGIC.begin(), highlight::MAGIC.end(), image.begin()));

  auto view = r.load(path);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->cursor(), 0u);
  // Cursors are record indexes, so the last is one less than the count and cursor 0 is the opening
  // keyframe itself.
  EXPECT_EQ(view->last_cursor(), rec.records.size() - 1);
  EXPECT_EQ(view->core().client_tick(), rec.records.front().tick);
  const auto first_rows = rows_of(view->core());

  // Every cursor opens; the cursor's scene grows with the records.
  for (std::size_t cursor = 0; cursor <= view->last_cursor(); ++cursor) {
    auto c = LocalHighlight::open_at(*view->recording(), r, cursor);
    ASSERT_TRUE(c) << cursor << ": " << c.error().display();
  }
  // seek_job returns a callable and the second pair of parentheses runs it. The result is a new
  // view; the one it came from keeps its own cursor.
  auto last = view->seek_job(view->last_cursor())();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->cursor(), view->last_cursor());
  EXPECT_EQ(last->core().known().size(), 3u);
  auto back = last->seek_job(0)();
  ASSERT_TRUE(back);
  // Going back gives the rows of the first opening, so nothing from the later records is carried
  // over.
  EXPECT_EQ(rows_of(back->core()), first_rows);
  EXPECT_EQ(back->core().client_tick(), view->core().client_tick());
  // Past the last cursor.
  auto past = view->seek_job(view->last_cursor() + 1)();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Capture: opening keyframe/cursor");
  // The camera samples restore the rig of the replay core.
  EXPECT_TRUE(last->core().rig().attachment.is_point());
}

TEST(HighlightFile, VerificationOrderAndEveryRefusalText) {
  const auto rec = live_recording();
  const auto r = reader();
  const Bytes good = r.encode_highlight(rec).value();
  const std::size_t length = good.size() - 244;
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* display;
  };
  const Case cases[] = {
      {"243 bytes", [&] { return Bytes(good.begin(), good.begin() + 243); },
       "Capture: unsupported or mismatched public highlight"},
      {"other magic",
       [&] {
         auto b = good;
         // The digest is not recomputed, yet the mismatch is what gets reported, so the magic is
         // compared before the checksum.
         b[14] = '2';
         return b;
       },
       "Capture: unsupported or mismatched public highlight"},
      // The same session saved under a catalog with another identity.
      {"another catalog's context",
       [&] {
         auto b = good;
         // Index 187 is the last context byte, the low end of the catalog identity, so 0xff
         // becomes 0xfe. The digest is renewed to leave the context as the one mismatch.
         b[16 + 187] ^= 0x01;
         redigest(b);
         return b;
       },
       "Capture: unsupported or mismatched public highlight"},
      {"length one more",
       [&] {
         auto b = good;
         // The digest is now stale too, so the extent text shows that the length is checked before
         // the checksum.
         set_length(b, length + 1);
         return b;
       },
       "Capture: highlight extent differs"},
      {"length over the bound",
       [&] {
         auto b = good;
         set_length(b, highlight::MAX_RECORDING_BYTES + 1);
         return b;
       },
       "Capture: highlight extent differs"},
      {"one recording byte flipped",
       [&] {
         auto b = good;
         b[212 + length / 2] ^= 0x01;
         return b;
       },
       "Capture: highlight checksum differs"},
      {"torn container",
       [&] {
         auto b = good;
         b[212 + 7] = 0x7f;  // the declared total length, far past the input
         // A fresh digest gets the image past the checksum, so it is the container reader that
         // refuses it.
         redigest(b);
         return b;
       },
       nullptr},
      {"trailing byte after the records",
       [&] {
         // Takes off the digest, adds one byte to the recording, declares the longer length and
         // makes room for a new digest. The outer checks then pass, and what remains to be refused
         // is the extra byte inside the recording.
         Bytes b(good.begin(), good.end() - 32);
         b.push_back(0);
         set_length(b, length + 1);
         b.resize(b.size() + 32);
         redigest(b);
         return b;
       },
       "Capture: noncanonical Core recording"},
      {"no records",
       [&] {
         // A container without records, framed by the first 204 bytes of the good image so that
         // magic and context match. Length and digest are then filled in for the new size.
         const auto empty = core::write_highlight_recording(core::Recording{});
         Bytes b(good.begin(), good.begin() + 204);
         b.resize(212);
         set_length(b, empty.size());
         b.insert(b.end(), empty.begin(), empty.end());
         b.resize(b.size() + 32);
         redigest(b);
         return b;
       },
       "Capture: empty recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = r.verify_highlight_bytes(c.make());
    ASSERT_FALSE(v);
    if (c.display) {
      EXPECT_EQ(v.error().display(), c.display);
    } else {
      EXPECT_TRUE(v.error().detail.starts_with("a recording of")) << v.error().display();
    }
  }
  EXPECT_TRUE(r.verify_highlight_bytes(good));
}

// A recording whose container is exactly `container_bytes` long: the live keyframe, then
// broadcast texts filling the rest.
core::Recording recording_of_size(std::size_t container_bytes) {
  auto rec = live_recording();
  rec.records.resize(1);
  std::size_t size = core::write_highlight_recording(rec).size();
  // total is the record's whole size in the container: 32 bytes around the payload, 2 bytes at its
  // start, then the text. A total of 98 gives a 66-byte payload: 11, the text length 64, and 64
  // letters x. The smallest total is 34, with an empty text.
  const auto text_record = [&](std::size_t total) {
    core::RingRecord record;
    record.kind = core::RecordKind::Downstream;
    record.tick = rec.records.front().tick;
    record.first_tick = record.tick;
    record.payload = {11, static_cast<std::uint8_t>(total - 34)};
    record.payload.resize(total - 32, 'x');
    rec.records.push_back(std::move(record));
    size += total;
  };
  while (container_bytes - size >= 98 + 68) text_record(98);
  // The loop stops with 68 to 165 bytes left, provided that at least 68 were needed at the start.
  // They are split over two records that both stay between 34 and 98: 165 becomes 98 + 67, 120
  // becomes 86 + 34, and 68 becomes 34 + 34. Taking 98 first in all cases could leave less than
  // the 34 a record needs.
  const std::size_t rest = container_bytes - size;
  const std::size_t first = std::min<std::size_t>(98, rest - 34);
  text_record(first);
  text_record(rest - first);
  return rec;
}

TEST(HighlightFile, InclusiveBoundsOfTheWriterAndTheReader) {
  TempDir dir;
  const auto r = reader();
  const auto at_bound = recording_of_size(highlight::MAX_RECORDING_BYTES);
  ASSERT_EQ(core::write_highlight_recording(at_bound).size(), 4'194'348u);
  const auto path = dir.file("bound.highlight");
  ASSERT_TRUE(r.save_new(path, at_bound));
  // The recording of 4'194'348 bytes plus 244 around it, the largest file the reader takes.
  EXPECT_EQ(fsys::file_size(path), 4'194'592u);
  auto view = r.load(path);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->last_cursor(), at_bound.records.size() - 1);

  const auto over = recording_of_size(highlight::MAX_RECORDING_BYTES + 1);
  const auto refused = r.save_new(dir.file("over.highlight"), over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Capture: recording byte bound");
  EXPECT_FALSE(fsys::exists(dir.file("over.highlight")));

  auto big = read_all(path);
  // The extra byte makes 4'194'593. The file bound is reported and not a differing extent, so the
  // size is checked before the contents.
  big.push_back(0);
  write_all(dir.file("big.highlight"), big);
  const auto too_big = r.load(dir.file("big.highlight"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "Capture: highlight file bound");
}

TEST(HighlightFile, PathsExistingFilesLinksAndChangedFiles) {
  TempDir dir;
  const auto rec = live_recording();
  const auto r = reader();
  for (const std::string& relative : std::vector<std::string>{"clip.highlight", "./clip.highlight", ""}) {
    EXPECT_EQ(r.save_new(relative, rec).error().display(), "Capture: choose an absolute local file");
    EXPECT_EQ(r.load(relative).error().display(), "Capture: choose an absolute local file");
  }
  EXPECT_FALSE(fsys::exists("clip.highlight"));

  const auto existing = dir.file("existing");
  write_all(existing, Bytes{1, 2, 3});
  const auto e = r.save_new(existing, rec);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Capture: local highlight file: entity already exists");
  EXPECT_EQ(read_all(existing), (Bytes{1, 2, 3}));

  EXPECT_EQ(r.load(dir.file("missing")).error().display(), "Capture: local highlight file: entity not found");
  EXPECT_EQ(r.save_new(dir.file("no/such/dir/x"), rec).error().display(),
            "Capture: local highlight file: entity not found");

  const auto saved = dir.file("saved");
  ASSERT_TRUE(r.save_new(saved, rec));
  fsys::create_symlink(saved, dir.file("link"));
  // The target is a valid highlight, so it is the link itself that is refused.
  EXPECT_EQ(r.load(dir.file("link")).error().display(), "Capture: highlight file bound");
  fsys::create_directory(dir.file("folder"));
  EXPECT_EQ(r.load(dir.file("folder")).error().display(), "Capture: highlight file bound");

  // A file changed by one byte is refused before anything is replayed.
  auto changed = read_all(saved);
  // Offset 300 is past the 212 bytes that precede the recording, so magic, context and length
  // still match and the checksum catches the change.
  changed[300] ^= 0x80;
  write_all(dir.file("changed"), changed);
  EXPECT_EQ(r.load(dir.file("changed")).error().display(), "Capture: highlight checksum differs");
  // A foreign file.
  write_all(dir.file("foreign"), Bytes(500, 0x50));
  EXPECT_EQ(r.load(dir.file("foreign")).error().display(), "Capture: unsupported or mismatched public highlight");
}

// Numbers the rows from 1, so their keys differ and the keyframe holds as many rows as asked for.
// The number has to fit in 16 bits. A given presentation goes to the first row alone.
core::RingRecord keyframe_record(std::size_t rows, std::optional<sl_intent::CatalogIdentity> catalog,
                                 std::optional<std::uint16_t> presentation = std::nullopt) {
  core::Keyframe k;
  k.catalog = catalog;
  for (std::size_t i = 0; i < rows; ++i) {
    auto row = core::KnownRow::fresh(core::RowKey{9, static_cast<std::uint16_t>(i + 1)});
    if (i == 0 && presentation) row.presentation = sl_intent::PresentationDefId::from_raw(*presentation);
    k.known.push_back(row);
  }
  core::RingRecord record;
  record.kind = core::RecordKind::Keyframe;
  record.tick = record.first_tick = record.frame_tick = 5;
  record.payload = core::encode_keyframe(k);
  return record;
}

TEST(HighlightReplay, OpeningRefusals) {
  const auto r = reader();
  const sl_intent::CatalogIdentity cat{7, 0xff};
  core::RingRecord camera;
  camera.kind = core::RecordKind::Camera;
  // A camera sample of 39 bytes is accepted at the end of this test, even all zeros; 38 bytes are
  // refused as torn.
  camera.payload.assign(39, 0);
  core::RingRecord torn_camera = camera;
  torn_camera.payload.resize(38);
  core::RingRecord torn_keyframe = keyframe_record(1, cat);
  torn_keyframe.payload.resize(50);
  core::RingRecord grow;
  grow.kind = core::RecordKind::Downstream;
  // One more actor, which on top of a keyframe with 8192 rows would make 8193.
  grow.payload = state(1, 1, 6, {actor(1, 0, 0)});
  core::RingRecord refused;
  refused.kind = core::RecordKind::Downstream;
  refused.payload = {0xEE};
  struct Case {
    const char* name;
    std::vector<core::RingRecord> records;
    std::size_t cursor;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"no records", {}, 0, "Capture: empty recording"},
      {"camera first", {camera}, 0, "Capture: opening keyframe/cursor"},
      {"cursor past the end", {keyframe_record(1, cat)}, 1, "Capture: opening keyframe/cursor"},
      {"torn keyframe", {torn_keyframe}, 0, "Capture: torn keyframe"},
      {"8,193 rows", {keyframe_record(8193, cat)}, 0, "Capture: recorded catalog differs"},
      {"no catalog", {keyframe_record(1, std::nullopt)}, 0, "Capture: recorded catalog differs"},
      {"other catalog", {keyframe_record(1, sl_intent::CatalogIdentity{7, 1})}, 0, "Capture: recorded catalog differs"},
      {"undeclared presentation", {keyframe_record(1, cat, 40)}, 0, "Capture: recorded catalog differs"},
      {"torn camera sample", {keyframe_record(1, cat), torn_camera}, 1, "Capture: torn camera sample"},
      {"grows past 8,192 rows", {keyframe_record(8192, cat), grow}, 1, "Capture: recorded known-row bound"},
      {"core refuses a record", {keyframe_record(1, cat), refused}, 1, "Capture: Wire("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Recording rec;
    rec.records = c.records;
    const auto opened = LocalHighlight::open_at(rec, r, c.cursor);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().display().starts_with(c.display)) << opened.error().display();
  }
  // A declared presentation and 8,192 rows open.
  core::Recording fine;
  // The accepted side of three limits: exactly 8192 rows, presentation 2 against the undeclared
  // 40, and a whole camera sample, reached with cursor 1.
  fine.records = {keyframe_record(8192, cat, 2), camera};
  EXPECT_TRUE(LocalHighlight::open_at(fine, r, 1));
}

TEST(HighlightJob, SaveLoadAndSeekRunOnTheWorkerThread) {
  TempDir dir;
  const auto r = reader();
  const auto path = dir.file("job.highlight");
  // Waits for the job to finish before taking its result, so the work may hold references to
  // locals of the test. Its Completion carries either a Saved path or a LocalHighlight.
  const auto run = [](std::function<sl_client_gpu::Result<Completion>()> work) {
    auto job = HighlightJob::start(std::move(work));
    EXPECT_TRUE(job);
    EXPECT_EQ(job->thread_name(), "tessary-local-highlight");
    while (!job->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return job->take();
  };
  const auto main_thread = std::this_thread::get_id();
  // The recording is made on the main thread and owned by the closure, while r and path are
  // borrowed by reference, which holds because run outlasts the work.
  auto saved = run([&, rec = live_recording()]() -> sl_client_gpu::Result<Completion> {
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    if (auto s = r.save_new(path, rec); !s) return std::unexpected(std::move(s.error()));
    return Completion{Saved{path}};
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::get<Saved>(*saved).path, path);
  auto loaded = run([&]() -> sl_client_gpu::Result<Completion> {
    auto v = r.load(path);
    if (!v) return std::unexpected(std::move(v.error()));
    return Completion{std::move(*v)};
  });
  ASSERT_TRUE(loaded);
  const auto& view = std::get<LocalHighlight>(*loaded);
  auto seek = view.seek_job(view.last_cursor());  // made on the main thread
  // The callable is copied into the worker's closure, so the seek itself runs on the other thread.
  auto sought = run([seek]() -> sl_client_gpu::Result<Completion> {
    auto v = seek();
    if (!v) return std::unexpected(std::move(v.error()));
    return Completion{std::move(*v)};
  });
  ASSERT_TRUE(sought);
  EXPECT_EQ(std::get<LocalHighlight>(*sought).cursor(), view.last_cursor());
  // A second take finds nothing.
  auto job = HighlightJob::start([]() -> sl_client_gpu::Result<Completion> { return Completion{Saved{"/x"}}; });
  while (!job->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // take hands the result out once. The job has already finished, so the next call reports a
  // stopped worker and does not wait for one.
  ASSERT_TRUE(job->take());
  EXPECT_EQ(job->take().error().display(), "Capture: local highlight worker stopped");
}

}  // namespace
}  // namespace joined_highlight_test
