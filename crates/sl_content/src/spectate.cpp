/*
 * Reads spectator channel settings from JSON, checks them and can write them back. load appends
 * the file name and hands over to load_file, which reads the text and passes it to parse; parse
 * decodes, compares the schema version and runs validate, so a returned value has passed all
 * three. Each failure becomes a SpectateError carrying the fields its kind needs. The enum
 * spelling is shared by reader, writer and messages through one name table.
 */
#include "sl_content/spectate.hpp"

#include <algorithm>

#include "document.hpp"

namespace sl_content {
namespace {

namespace json = sl_platform::json;
using document::fill;

// Indexed by the numeric value of ChannelClass in as_str, so the order here must follow the
// enumerators: casual first, then competitive. A new class needs an entry here and a place in the
// list validate walks.
constexpr std::string_view CLASS_NAMES[] = {"casual", "competitive"};
// Unknown members are refused, so a misspelt key is an error instead of a silently ignored
// setting.
constexpr json::RecordOptions STRICT{.array_form = true, .unknown = json::UnknownMembers::Refuse};

std::unexpected<SpectateError> unusable(std::string message) {
  SpectateError e;
  e.kind = SpectateError::Kind::Unusable;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

}  // namespace

json::Status json_read(const json::Value& v, ChannelClass& out) {
  return json::read_enum(v, out, "ChannelClass", CLASS_NAMES);
}

json::Status json_read(const json::Value& v, ChannelFloor& out) {
  return json::RecordReader(v, "ChannelFloor", STRICT)
      .required("class", out.channel_class)
      .required("delay_s", out.delay_s)
      .required("why", out.why)
      .finish();
}

json::Status json_read(const json::Value& v, SpectateChannels& out) {
  return json::RecordReader(v, "SpectateChannels", STRICT)
      .required("schema_version", out.schema_version)
      .required("_note", out._note)
      .required("worst_case_bytes_per_s", out.worst_case_bytes_per_s)
      .required("worst_case_why", out.worst_case_why)
      .required("relay_queue_frames", out.relay_queue_frames)
      .required("relay_queue_why", out.relay_queue_why)
      .required("channels", out.channels)
      .finish();
}

std::string_view as_str(ChannelClass channel_class) noexcept {
  return CLASS_NAMES[static_cast<std::size_t>(channel_class)];
}

std::string SpectateError::to_string() const {
  switch (kind) {
    // Both kinds fill path and source; Read puts the display path there, while parse has only text
    // and uses the plain file name.
    case Kind::Read:
    case Kind::Parse: return fill("{}: {}", {path, source});
    case Kind::UnsupportedVersion:
      return fill("{}: declares schema_version {}, and this build reads {}",
                  {SPECTATE_FILE_NAME, std::to_string(found), std::to_string(supported)});
    case Kind::Unusable: return fill("{}: {}", {SPECTATE_FILE_NAME, message});
  }
  return {};
}

std::expected<SpectateChannels, SpectateError> SpectateChannels::load(const std::filesystem::path& content_dir) {
  return load_file(content_dir / SPECTATE_FILE_NAME);
}

std::expected<SpectateChannels, SpectateError> SpectateChannels::load_file(const std::filesystem::path& path) {
  auto text = document::read_text(path);
  if (!text) {
    SpectateError e;
    e.kind = SpectateError::Kind::Read;
    e.path = document::display_path(path);
    e.source = std::move(text.error());
    return std::unexpected(std::move(e));
  }
  return parse(*text);
}

std::expected<SpectateChannels, SpectateError> SpectateChannels::parse(std::string_view text) {
  auto channels = document::decode<SpectateChannels>(text);
  if (!channels) {
    SpectateError e;
    e.kind = SpectateError::Kind::Parse;
    e.path = std::string(SPECTATE_FILE_NAME);
    e.source = std::move(channels.error());
    return std::unexpected(std::move(e));
  }
  // The version is looked at after the typed decode, so a file of another version whose members
  // differ is reported as Parse before this test is reached.
  if (channels->schema_version != SPECTATE_SCHEMA_VERSION) {
    SpectateError e;
    e.kind = SpectateError::Kind::UnsupportedVersion;
    e.found = channels->schema_version;
    e.supported = SPECTATE_SCHEMA_VERSION;
    return std::unexpected(std::move(e));
  }
  if (auto valid = channels->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*channels);
}

std::expected<void, SpectateError> SpectateChannels::validate() const {
  // At least one row per class is needed. A file with only a casual row fails here and the message
  // names competitive.
  for (const ChannelClass c : {ChannelClass::Casual, ChannelClass::Competitive}) {
    if (std::none_of(channels.begin(), channels.end(), [&](const ChannelFloor& f) { return f.channel_class == c; })) {
      return unusable(fill("no floor delay for the `{}` channel class; decision 23 puts a floor delay on every relay, "
                           "and a class with no row is a relay with no delay",
                           {as_str(c)}));
    }
  }
  // One zero row is enough to refuse, even if another row for the class has a delay; the first one
  // found is named.
  const auto zero = std::find_if(channels.begin(), channels.end(), [](const ChannelFloor& f) { return f.delay_s == 0; });
  if (zero != channels.end()) {
    return unusable(fill("the `{}` class authors a zero floor delay, and a consent gate does not solve an "
                         "information-advantage problem (decision 23)",
                         {as_str(zero->channel_class)}));
  }
  if (worst_case_bytes_per_s == 0) {
    return unusable("the bounded worst-case rate is zero, so every delay buffer is budgeted at zero bytes and holds "
                    "nothing (ADR-0019 section 2)");
  }
  if (relay_queue_frames == 0) return unusable("the relay queue holds zero frames, so every relayed frame is dropped");
  return {};
}

// The keys must stay equal to those in the json_read overloads above: the reader requires each and
// refuses others, so a rename on one side alone makes written output unreadable.
json::Value SpectateChannels::to_json() const {
  json::Value floors = json::Value::array();
  for (const ChannelFloor& f : channels) {
    json::Value floor = json::Value::object();
    floor.insert("class", as_str(f.channel_class));
    floor.insert("delay_s", f.delay_s);
    floor.insert("why", f.why);
    floors.push(std::move(floor));
  }
  json::Value out = json::Value::object();
  out.insert("schema_version", schema_version);
  out.insert("_note", _note);
  out.insert("worst_case_bytes_per_s", worst_case_bytes_per_s);
  out.insert("worst_case_why", worst_case_why);
  out.insert("relay_queue_frames", relay_queue_frames);
  out.insert("relay_queue_why", relay_queue_why);
  out.insert("channels", std::move(floors));
  return out;
}

}  // namespace sl_content
