// The JSON form of the report documents: one member list per record type, walked by three visitors
// (compact writer, value builder, strict reader), so writing and reading cannot drift apart.
//
// [SECTION] Member lists
// [SECTION] Compact writer
// [SECTION] Value builder
// [SECTION] Strict reader
// [SECTION] Entry points
#include "sl_client_core/bug_report/json.hpp"

#include <array>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sl_client_core::bug_report {

namespace json = sl_platform::json;

namespace {

// =================================================================================================
// [SECTION] Member lists
// =================================================================================================
// `fields(v, record)` calls `v(name, member)` for every member in declared (serialised) order. The
// record is const for the writers and mutable for the reader. A std::optional member is an optional
// value: written as null when absent, read from null.

template <class D, class T>
concept Is = std::same_as<std::remove_const_t<D>, T>;

// Is drops const before comparing, which is how one template serves both const and mutable
// records. The key strings are the stored format: renaming one, or moving a line, changes the
// written bytes even if the struct stays the same.
template <class V, Is<BuildContext> D>
void fields(V& v, D& d) {
  v("executable_sha256", d.executable_sha256);
  v("source_ref", d.source_ref);
  v("source_dirty", d.source_dirty);
}

template <class V, Is<PackContext> D>
void fields(V& v, D& d) {
  v("id", d.id);
  v("manifest_sha256", d.manifest_sha256);
  v("profile", d.profile);
}

template <class V, Is<RenderContext> D>
void fields(V& v, D& d) {
  v("renderer", d.renderer);
  v("profile", d.profile);
}

template <class V, Is<DisclosedView> D>
void fields(V& v, D& d) {
  v("view", d.view);
  v("actors", d.actors);
}

template <class V, Is<SelectedRow> D>
void fields(V& v, D& d) {
  v("view", d.view);
  v("row", d.row);
}

// Members may be lists or records themselves; the visitor recurses into them by type, so this list
// names only the top level.
template <class V, Is<SceneContext> D>
void fields(V& v, D& d) {
  v("tick", d.tick);
  v("views", d.views);
  v("actors", d.actors);
  v("selected", d.selected);
}

template <class V, Is<ReportContext> D>
void fields(V& v, D& d) {
  v("build", d.build);
  v("platform", d.platform);
  v("render", d.render);
  v("packs", d.packs);
  v("rules_ref", d.rules_ref);
  v("content_ref", d.content_ref);
  v("session_correlation", d.session_correlation);
  v("place_ref", d.place_ref);
  v("cell_refs", d.cell_refs);
  v("scene", d.scene);
  v("outcome", d.outcome);
}

template <class V, Is<EvidenceRef> D>
void fields(V& v, D& d) {
  v("sha256", d.sha256);
  v("bytes", d.bytes);
}

// Consent is stored with the slot in the draft. The export's entry below has no such member, since
// only consented slots get there.
template <class V, Is<EvidenceSlot> D>
void fields(V& v, D& d) {
  v("kind", d.kind);
  v("consent", d.consent);
  v("artifact", d.artifact);
}

template <class V, Is<ExportEvidence> D>
void fields(V& v, D& d) {
  v("kind", d.kind);
  v("file", d.file);
  v("artifact", d.artifact);
}

// A new Draft member has to be added here to be saved at all; nothing checks the list against the
// struct. The order must stay fixed for the same draft to give the same bytes.
template <class V, Is<Draft> D>
void fields(V& v, D& d) {
  v("schema", d.schema);
  v("id", d.id);
  v("created_unix_ms", d.created_unix_ms);
  v("updated_unix_ms", d.updated_unix_ms);
  v("description", d.description);
  v("expected", d.expected);
  v("reproduction", d.reproduction);
  v("category", d.category);
  v("context", d.context);
  v("evidence", d.evidence);
}

// Follows the draft's list except that updated_unix_ms is absent, and the evidence entries are of
// the export's type, with a file name instead of a consent flag.
template <class V, Is<Export> D>
void fields(V& v, D& d) {
  v("schema", d.schema);
  v("id", d.id);
  v("created_unix_ms", d.created_unix_ms);
  v("description", d.description);
  v("expected", d.expected);
  v("reproduction", d.reproduction);
  v("category", d.category);
  v("context", d.context);
  v("evidence", d.evidence);
}

template <class V, Is<SnapshotCatalog> D>
void fields(V& v, D& d) {
  v("version", d.version);
  v("semantic_hash", d.semantic_hash);
}

// view and row together identify an actor within the snapshot, and "selected" in the snapshot
// refers to an actor by the same pair.
template <class V, Is<SnapshotActor> D>
void fields(V& v, D& d) {
  v("view", d.view);
  v("row", d.row);
  v("position_mm", d.position_mm);
  v("facing_ddeg", d.facing_ddeg);
  v("presentation", d.presentation);
  v("catalog", d.catalog);
}

template <class V, Is<DisclosedSnapshot> D>
void fields(V& v, D& d) {
  v("schema", d.schema);
  v("tick", d.tick);
  v("partial", d.partial);
  v("selected", d.selected);
  v("actors", d.actors);
}

// These are plain numbers to the reader, which checks their type but not how they relate;
// DiagnosticWindow::sound() does that after reading.
template <class V, Is<DiagnosticWindow> D>
void fields(V& v, D& d) {
  v("window_ms", d.window_ms);
  v("frames", d.frames);
  v("frame_p50_us", d.frame_p50_us);
  v("frame_p95_us", d.frame_p95_us);
  v("frame_p99_us", d.frame_p99_us);
  v("frame_max_us", d.frame_max_us);
  v("stalls", d.stalls);
}

template <class V, Is<SanitizedDiagnostics> D>
void fields(V& v, D& d) {
  v("schema", d.schema);
  v("render", d.render);
  v("window", d.window);
}

// A record is any type with a member list.
struct NullVisitor {
  // Does nothing when called. It exists so that the Record concept can ask whether a `fields`
  // overload accepts a given type.
  template <class T>
  void operator()(std::string_view, T&) {}
};
// T may be const: the writers ask for Record<const T> because they hold const references, while
// the reader's overload asks for the mutable type.
template <class T>
concept Record = requires(NullVisitor& v, T& t) {
  fields(v, t);
};

// A closed list. An enumeration added to a record must be named here and given json_name and
// from_json_name overloads; without the entry here the writers stop at their static_assert.
template <class T>
concept ReportEnum = std::same_as<T, Unavailable> || std::same_as<T, Category> ||
    std::same_as<T, Platform> || std::same_as<T, Profile> || std::same_as<T, Renderer> ||
    std::same_as<T, ClientOutcome> || std::same_as<T, EvidenceKind>;

// The traits below answer "is this some optional, Available, vector or array" whatever the element
// type, which same_as cannot do. Each is false by default and true in its one partial
// specialisation.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsAvailable : std::false_type {};
template <class T>
struct IsAvailable<Available<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// =================================================================================================
// [SECTION] Compact writer
// =================================================================================================

constexpr std::size_t WRITER_START_CAPACITY = 128;

// Declared ahead because CompactMembers and write_value call each other. Argument-dependent lookup
// would not find it for members such as strings and integers, whose types do not belong to this
// namespace.
template <class T>
void write_value(std::string& out, const T& value);

// Writes the members of one object. Each object gets its own instance, so `first` starts afresh
// inside nested records and the outer object's comma state is not disturbed.
struct CompactMembers {
  std::string& out;
  bool first = true;

  template <class T>
  void operator()(std::string_view name, const T& value) {
    // The comma goes before each member but the first, so none is left trailing and an object
    // without members would still be valid.
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, name);
    out.push_back(':');
    write_value(out, value);
  }
};

// Chooses the JSON form at compile time from the type alone. The branch order matters in one
// place: bool is also an integral type, so it must be tested before the integers or true would be
// written as 1. Lists, optionals, available facts and records recurse.
template <class T>
void write_value(std::string& out, const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    json::append_string(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    // Widening to 64 bits with the sign kept picks the matching append_number overload. The
    // unsigned branch is separate so that values above the signed 64-bit maximum are not turned
    // negative.
    json::append_number(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::integral<T>) {
    json::append_number(out, static_cast<std::uint64_t>(value));
  } else if constexpr (ReportEnum<T>) {
    json::append_string(out, json_name(value));
  } else if constexpr (IsOptional<T>::value) {
    // An absent optional still writes its key with null, so a record has the same set of keys
    // whatever its contents.
    if (value) {
      write_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      write_value(out, item);
    }
    out.push_back(']');
  } else if constexpr (IsAvailable<T>::value) {
    // Tagged form: a known 5 becomes {"state":"known","value":5}, and a missing one, for example,
    // {"state":"unavailable","reason":"not_captured"}. The tag is written first, though the reader
    // takes it in any position.
    if (const auto* known = value.value()) {
      out += R"({"state":"known","value":)";
      write_value(out, *known);
      out.push_back('}');
    } else {
      out += R"({"state":"unavailable","reason":)";
      // reason() may be dereferenced here because value() was null, and an Available holds one or
      // the other.
      json::append_string(out, json_name(*value.reason()));
      out.push_back('}');
    }
  } else {
    // Reached for anything not matched above, so a type without a JSON form fails to compile
    // instead of being written wrongly.
    static_assert(Record<const T>, "no JSON form for this type");
    out.push_back('{');
    CompactMembers members{out};
    fields(members, value);
    out.push_back('}');
  }
}

// Starts from an empty string with some room reserved. The capacity is only a starting size; the
// string grows beyond it as needed.
template <class Doc>
std::string compact(const Doc& doc) {
  std::string out;
  out.reserve(WRITER_START_CAPACITY);
  write_value(out, doc);
  return out;
}

// =================================================================================================
// [SECTION] Value builder
// =================================================================================================

template <class T>
json::Value build(const T& value);

// Counterpart of CompactMembers for the value tree: appends to the object it refers to, in list
// order. No check for repeated keys is made, because the names within each member list are
// distinct.
struct BuildMembers {
  json::Object& object;

  template <class T>
  void operator()(std::string_view name, const T& value) {
    object.push_back(json::Member{std::string(name), build(value), {}});
  }
};

// Has to give the same document as write_value, form by form: same names, same null for an absent
// optional, same state tags in the same order. A change to one of the two functions needs the same
// change in the other.
template <class T>
json::Value build(const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    return json::Value(value);
  } else if constexpr (std::same_as<T, bool> || std::integral<T>) {
    return json::Value(value);
  } else if constexpr (ReportEnum<T>) {
    return json::Value(json_name(value));
  } else if constexpr (IsOptional<T>::value) {
    // The null is a real member value; the key is kept, as in the compact form.
    return value ? build(*value) : json::Value(nullptr);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    json::Array items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(build(item));
    return json::Value(std::move(items));
  } else if constexpr (IsAvailable<T>::value) {
    json::Object object;
    object.reserve(2);
    // Exactly two members in either case, hence the reserve(2) above.
    if (const auto* known = value.value()) {
      object.push_back(json::Member{"state", json::Value("known"), {}});
      object.push_back(json::Member{"value", build(*known), {}});
    } else {
      object.push_back(json::Member{"state", json::Value("unavailable"), {}});
      object.push_back(json::Member{"reason", json::Value(json_name(*value.reason())), {}});
    }
    return json::Value(std::move(object));
  } else {
    static_assert(Record<const T>, "no JSON form for this type");
    json::Object object;
    BuildMembers members{object};
    fields(members, value);
    return json::Value(std::move(object));
  }
}

// Lets the member's type decide how it is read: a std::optional goes through nullable(), anything
// else through required(). Turning a field into an optional therefore changes what input is
// accepted, with no edit to the member list.
struct ReadMembers {
  json::RecordReader& reader;

  template <class T>
  void operator()(std::string_view name, T& member) {
    if constexpr (IsOptional<T>::value) {
      reader.nullable(name, member);
    } else {
      reader.required(name, member);
    }
  }
};

}  // namespace

// =================================================================================================
// [SECTION] Strict reader
// =================================================================================================
// These overloads join the platform's typed reading by argument-dependent lookup, so the platform's
// readers of lists, fixed arrays and optional values reach the report types inside them. They live
// in this unit only.

template <ReportEnum E>
json::Status json_read(const json::Value& v, E& out) {
  // Only the string form; the one-member object form of an enumeration is never admitted.
  if (!v.is_string()) return std::unexpected(json::type_error(v, "an enumeration string"));
  // The tag argument selects the table. The text alone could not, since from_json_name's overloads
  // would otherwise differ only in return type.
  const auto found = from_json_name(EnumTag<E>{}, v.as_string());
  if (!found) return std::unexpected(json::value_error(v, "a known enumeration string"));
  // Assigned after the lookup succeeded, so a refused word leaves `out` unchanged.
  out = *found;
  return {};
}

// The two readers nest in each other: a slot is a record holding an available artifact, and that
// artifact is itself a record. Both are declared before either is defined.
template <class T>
json::Status json_read(const json::Value& v, Available<T>& out);

template <Record R>
json::Status json_read(const json::Value& v, R& out);

template <Record R>
json::Status json_read(const json::Value& v, R& out) {
  // The object form only: a record written as an array of its member values is refused.
  json::RecordReader reader(v, "report record");
  // The visitor returns nothing per member, so the outcome of the whole record is taken from
  // finish(), which must therefore be called after the last member and its result passed on.
  ReadMembers members{reader};
  fields(members, out);
  return reader.finish();
}

// An `Available`: an object whose "state" tag may stand anywhere; the variant is decided once the
// object is complete, and exactly one other member ("value" or "reason") must be there.
template <class T>
json::Status json_read(const json::Value& v, Available<T>& out) {
  using json::json_read;
  if (!v.is_object()) return std::unexpected(json::type_error(v, "an available fact"));
  // Both pointers refer into `v`, so nothing is copied while the variant is still undecided.
  const json::Value* state = nullptr;
  const json::Member* other = nullptr;
  std::size_t others = 0;
  for (const auto& member : v.as_object()) {
    if (member.key == "state") {
      // The object is walked as a list of members, so a repeated key shows up here as a second
      // match. It is refused instead of letting the first or last one win.
      if (state != nullptr) return std::unexpected(json::custom_error(v, "repeated state"));
      state = &member.value;
    } else {
      // Keeps the latest and counts them all. The key is not judged yet, because the state that
      // decides which key is right may come later.
      other = &member;
      ++others;
    }
  }
  if (state == nullptr) return std::unexpected(json::custom_error(v, "missing state"));
  if (!state->is_string()) return std::unexpected(json::type_error(*state, "a state string"));
  // Also guarantees that `other` is not null below. {"state":"known"} counts 0, and a known fact
  // with both "value" and "reason", or with "value" twice, counts 2; all are refused.
  if (others != 1)
    return std::unexpected(json::custom_error(v, "an available fact holds one more member"));
  if (state->as_string() == "known") {
    if (other->key != "value")
      return std::unexpected(json::custom_error(v, "a known fact holds a value"));
    // Read into a local first, so a failure inside the value leaves `out` as it was.
    T item{};
    // T picks the reader: the overloads in this unit for report records and enumerations, the
    // platform's for the rest.
    if (auto st = json_read(other->value, item); !st) return st;
    out = Available<T>::known(std::move(item));
    return {};
  }
  if (state->as_string() == "unavailable") {
    if (other->key != "reason")
      return std::unexpected(json::custom_error(v, "an unavailable fact holds a reason"));
    // Goes through the enumeration overload, so a reason outside the fixed words is refused and
    // not replaced by a default.
    Unavailable reason{};
    if (auto st = json_read(other->value, reason); !st) return st;
    out = Available<T>::unknown(reason);
    return {};
  }
  // The state is compared exactly, so "Known" or an empty string ends here.
  return std::unexpected(json::value_error(*state, "known or unavailable"));
}

namespace {

template <class Doc>
bool read_document(const json::Value& value, Doc& out) {
  // Filled separately and moved out only on success: a record that fails halfway may have written
  // some members, and the caller's object must not show them.
  Doc doc{};
  // The detailed status is reduced to a bool here; callers learn that reading failed, not which
  // member was at fault.
  if (!json_read(value, doc)) return false;
  out = std::move(doc);
  return true;
}

}  // namespace

// =================================================================================================
// [SECTION] Entry points
// =================================================================================================

std::string write_compact(const Draft& draft) { return compact(draft); }
// An export is only ever written: unlike the other three documents it has neither a build_value
// nor a read_typed overload.
std::string write_compact(const Export& report) { return compact(report); }
std::string write_compact(const DisclosedSnapshot& snapshot) { return compact(snapshot); }
std::string write_compact(const SanitizedDiagnostics& diagnostics) { return compact(diagnostics); }

// Accepts the same documents as read_typed below, which makes it possible to build a value from a
// record just read.
json::Value build_value(const Draft& draft) { return build(draft); }
json::Value build_value(const DisclosedSnapshot& snapshot) { return build(snapshot); }
json::Value build_value(const SanitizedDiagnostics& diagnostics) { return build(diagnostics); }

// Checks names and types only. Schema, limits and cross-field rules are left to the parse
// functions of the document types, so a true result is not yet an admitted draft.
bool read_typed(const json::Value& value, Draft& out) { return read_document(value, out); }
bool read_typed(const json::Value& value, DisclosedSnapshot& out) {
  return read_document(value, out);
}
bool read_typed(const json::Value& value, SanitizedDiagnostics& out) {
  return read_document(value, out);
}

}  // namespace sl_client_core::bug_report
