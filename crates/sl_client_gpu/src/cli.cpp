#include "sl_client_gpu/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <type_traits>
#include <utility>

#include <CLI/CLI.hpp>

#include "sl_platform/text.hpp"

namespace sl_client_gpu {

sl_content::AssetProfile to_asset_profile(Profile profile) noexcept {
  switch (profile) {
    case Profile::Standard: return sl_content::AssetProfile::Standard;
    case Profile::Hd: return sl_content::AssetProfile::Hd;
    case Profile::Compact: return sl_content::AssetProfile::Compact;
  }
  return sl_content::AssetProfile::Compact;
}

bool Cli::globals_at_defaults() const noexcept {
  return !pack_root && !sha256 && profile == Profile::Compact && manifest == DEFAULT_MANIFEST &&
         asset == DEFAULT_ASSET;
}

namespace {

constexpr std::string_view ABOUT = "Tessary v3 native GPU fixtures and public-scene previews (not a playable town)";

// Decimal digits only (and one leading "-" for signed types); the whole text must be consumed and
// the value must fit T. CLI11's own conversion accepts "-1" for unsigned types (wrapping), other
// bases and out-of-range values, so every integer goes through here.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (text.front() < '0' || text.front() > '9') return std::nullopt;
  } else {
    const char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
    if (first < '0' || first > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::string integer_kind() {
  return std::string(std::is_unsigned_v<T> ? "an unsigned " : "a signed ") + std::to_string(sizeof(T) * 8) +
         "-bit decimal integer";
}

// The value as given, quoted, so an empty value reads as "" rather than as a missing word.
std::string value_named(std::string_view value) { return "value " + sl_platform::text::quoted(value); }

template <class T>
std::string not_an_integer(std::string_view value) {
  return value_named(value) + " is not " + integer_kind<T>();
}

template <class T>
CLI::Validator integer_validator(std::optional<std::pair<T, T>> range = {}) {
  return CLI::Validator(
      [range](std::string& value) -> std::string {
        const auto parsed = parse_integer<T>(value);
        if (!parsed) return not_an_integer<T>(value);
        if (range && (*parsed < range->first || *parsed > range->second))
          return value_named(value) + " not in range [" + std::to_string(range->first) + " - " +
                 std::to_string(range->second) + "]";
        return {};
      },
      "", "");
}

// One of the given names, exactly; a refused value is quoted like a refused integer. The help
// shows the names as the set "{a,b,c}".
CLI::Validator member_validator(std::vector<std::string> allowed) {
  std::string set;
  for (const std::string& name : allowed) set += (set.empty() ? "{" : ",") + name;
  set += "}";
  return CLI::Validator(
      [allowed = std::move(allowed), set](std::string& value) -> std::string {
        if (std::ranges::find(allowed, value) != allowed.end()) return {};
        return value_named(value) + " not in " + set;
      },
      set, "");
}

// Shared option settings: a value name, no repeats.
CLI::Option* once(CLI::Option* option, std::string_view value_name) {
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (!value_name.empty()) option->type_name(std::string(value_name));
  return option;
}

template <class T>
CLI::Option* add_integer(CLI::App* app, const std::string& name, T& target, std::string_view value_name,
                         std::string_view help, std::optional<std::pair<T, T>> range = {}) {
  auto* option = app->add_option_function<std::string>(
      name, [&target](const std::string& text) { target = *parse_integer<T>(text); }, std::string(help));
  option->check(integer_validator<T>(range));
  option->default_str(std::to_string(target));
  return once(option, value_name);
}

template <class T>
CLI::Option* add_optional_integer(CLI::App* app, const std::string& name, std::optional<T>& target,
                                  std::string_view value_name, std::string_view help,
                                  std::optional<std::pair<T, T>> range = {}) {
  auto* option = app->add_option_function<std::string>(
      name, [&target](const std::string& text) { target = *parse_integer<T>(text); }, std::string(help));
  option->check(integer_validator<T>(range));
  return once(option, value_name);
}

CLI::Option* add_text(CLI::App* app, const std::string& name, std::string& target, std::string_view value_name,
                      std::string_view help) {
  return once(app->add_option(name, target, std::string(help)), value_name);
}

CLI::Option* add_optional_text(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                               std::string_view value_name, std::string_view help) {
  return once(app->add_option_function<std::string>(
                  name, [&target](const std::string& text) { target = text; }, std::string(help)),
              value_name);
}

// An enumeration option: exact lower-case names in order.
template <class E>
CLI::Option* add_enum(CLI::App* app, const std::string& name, E& target, std::string_view value_name,
                      std::vector<std::pair<std::string, E>> names, std::string_view help) {
  std::string default_name;
  std::vector<std::string> allowed;
  for (const auto& [text, value] : names) {
    allowed.push_back(text);
    if (value == target) default_name = text;
  }
  auto* option = app->add_option_function<std::string>(
      name,
      [&target, names](const std::string& text) {
        for (const auto& [candidate, value] : names)
          if (candidate == text) target = value;
      },
      std::string(help));
  option->check(member_validator(std::move(allowed)));
  option->default_str(default_name);
  return once(option, value_name);
}

// The values of --target-mm in one occurrence: three arguments, or one argument of three values
// separated by commas.
std::vector<std::int32_t> target_values_of(const CLI::results_t& given) {
  std::vector<std::string> values;
  if (given.size() == 1) {
    const std::string& list = given.front();
    std::size_t at = 0;
    for (std::size_t comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1)
      values.push_back(list.substr(at, comma - at));
    values.push_back(list.substr(at));
  } else if (std::ranges::none_of(given, [](const std::string& value) { return value.contains(','); })) {
    values = given;
  }
  if (values.size() != 3)
    throw CLI::ArgumentMismatch(
        "--target-mm takes exactly three values (east, up, south): three arguments or one comma-separated argument");
  std::vector<std::int32_t> out;
  for (const std::string& value : values) {
    const auto parsed = parse_integer<std::int32_t>(value);
    if (!parsed) throw CLI::ValidationError("--target-mm", not_an_integer<std::int32_t>(value));
    out.push_back(*parsed);
  }
  return out;
}

const CLI::Validator NON_EMPTY_PATH(
    [](std::string& value) -> std::string { return value.empty() ? "an empty path is refused" : ""; }, "", "");

// A path option: a text option that refuses the empty value.
CLI::Option* add_path(CLI::App* app, const std::string& name, std::string& target, std::string_view value_name,
                      std::string_view help) {
  return add_text(app, name, target, value_name, help)->check(NON_EMPTY_PATH);
}

CLI::Option* add_optional_path(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                               std::string_view value_name, std::string_view help) {
  return add_optional_text(app, name, target, value_name, help)->check(NON_EMPTY_PATH);
}

// "--name=" gives the option the empty value, exactly as "--name" followed by an empty argument
// does, and leaves the next argument alone. The library reads an empty inline value as none given
// and takes the next argument instead; so the parser is handed "--name=" with a mark after it
// that no given argument contains, every option strips the mark from its values before any check
// (an inline value that is only the mark becomes empty; an argument taken whole as the value of
// another option gets its own text back), and the arguments left over and every message have it
// removed again.
std::string mark_absent_from(std::span<const std::string> args) {
  std::string mark(1, '\0');
  while (std::ranges::any_of(args, [&mark](const std::string& arg) { return arg.contains(mark); }))
    mark.push_back('\0');
  return mark;
}

void remove_mark(std::string& text, const std::string& mark) {
  for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) text.erase(at, mark.size());
}

// The option texts shared by commands that take the same option.
constexpr std::string_view REPORT_DIR_HELP = "Private local draft directory; defaults to this OS user's application data";
constexpr std::string_view REPORT_KEY_HELP = "Local report action binding; never a gameplay/authority intent";
constexpr std::string_view REPORT_BUTTON_HELP = "Local report controller button; never a gameplay/authority intent";
constexpr std::string_view REPORT_OPEN_HELP =
    "Open the empty report form on startup (also useful for finite UI inspection)";
constexpr std::string_view MANUAL_BROWSER_HELP =
    "Copy the sign-in link to a browser on this computer; do not open one automatically";
constexpr std::string_view GUI_DRIVE_HELP = "Fresh process-only local GUI drive directory; disabled when omitted";
constexpr std::string_view VALIDATION_FRAMES_HELP =
    "Finite renderer qualification only; ordinary player launches remain interactive";
constexpr std::string_view MOVE_KEYS_HELP =
    "Physical letters in forward/left/back/right order; defaults preserve world-plane WASD";
constexpr std::string_view TURN_KEYS_HELP = "Physical left/right unit-facing letters; separate from arrow camera orbit";

// The arguments the parser took whole as option values. Every value is a result of its option,
// whether it was the next argument or given inline as "--option=VALUE"; so of the arguments equal
// to a text, as many were taken whole as there are results equal to it, less the inline values of
// "--option=text" arguments that were themselves read as that option.
struct ValueUse {
  std::span<const std::string> args;
  std::vector<std::string> names;   // "--name" of every option that takes a value
  std::vector<std::string> values;  // every result of those options

  std::ptrdiff_t taken_whole(const std::string& text) const {
    std::ptrdiff_t whole = std::ranges::count(values, text);
    for (const std::string& name : names) {
      const std::string given_inline = name + "=" + text;
      if (const std::ptrdiff_t given = std::ranges::count(args, given_inline); given > 0)
        whole -= given - taken_whole(given_inline);
    }
    return whole;
  }
};

// The parser and the records it fills. Built fresh for every parse; never copied or moved once
// the options point into it.
struct Parser {
  CLI::App app{std::string(ABOUT), "tessary_gpu"};
  Cli cli;
  SignInOptions sign_in;
  player::package::Options play;
  joined_diagnostic::Options joined;
  scene_preview::Options scene;
  public_joined::Options public_joined;
  SmokeOptions smoke;
  WindowOptions window;
  std::vector<std::int32_t> target_values;
  // Every flag and the field it sets, read once the parse is complete.
  std::vector<std::pair<const CLI::Option*, bool*>> flags;

  CLI::App* sign_in_cmd = nullptr;
  CLI::App* play_cmd = nullptr;
  CLI::App* joined_cmd = nullptr;
  CLI::App* scene_cmd = nullptr;
  CLI::App* public_joined_cmd = nullptr;
  CLI::App* provenance_cmd = nullptr;
  CLI::App* smoke_cmd = nullptr;
  CLI::App* window_cmd = nullptr;

  CLI::Option* credential_file = nullptr;
  CLI::Option* authorize_endpoint = nullptr;
  CLI::Option* client_id = nullptr;

  // The mark that follows every "--name=" handed to the library; set before the parse.
  std::string mark;

  Parser() {
    app.set_help_flag("--help", "Print help");
    app.require_subcommand(1);
    app.fallthrough();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    auto* pack_root = add_optional_path(&app, "--pack-root", cli.pack_root, "PACK_ROOT",
                                        "Private admitted pack root. Omit to use the existing Compact glider fixture");
    add_text(&app, "--manifest", cli.manifest, "MANIFEST", "Manifest path inside the pack root")
        ->capture_default_str();
    add_optional_text(&app, "--sha256", cli.sha256, "SHA256",
                      "Trusted SHA-256 of a custom manifest; mandatory with --pack-root")
        ->needs(pack_root);
    add_enum(&app, "--profile", cli.profile, "PROFILE",
             {{"standard", Profile::Standard}, {"hd", Profile::Hd}, {"compact", Profile::Compact}},
             "Asset profile the pack must declare");
    add_text(&app, "--asset", cli.asset, "ASSET", "Asset that smoke and window draw")->capture_default_str();

    sign_in_cmd = subcommand("sign-in", "Browser account authorization; this increment does not enter a realm yet");
    add_text(sign_in_cmd, "--authorize-endpoint", sign_in.authorize_endpoint, "AUTHORIZE_ENDPOINT",
             "Operator-admitted HTTPS website authorization endpoint")
        ->required();
    add_text(sign_in_cmd, "--client-id", sign_in.client_id, "CLIENT_ID",
             "Public native application identifier; never a client secret")
        ->required();
    add_flag(sign_in_cmd, "--manual-browser", sign_in.manual_browser,
             "Print a sign-in link for a browser on this computer instead of opening one");

    // The last six options are handed to public-joined unchanged, so they carry its texts.
    play_cmd = subcommand("play", "Play from the verified package beside this executable");
    add_flag(play_cmd, "--verify-only", play.verify_only,
             "Check package/content/realm integrity without signing in or opening a window");
    add_flag(play_cmd, "--manual-browser", play.manual_browser, MANUAL_BROWSER_HELP);
    auto* play_drive = add_optional_path(play_cmd, "--gui-drive-dir", play.gui_drive_dir, "GUI_DRIVE_DIR",
                                         GUI_DRIVE_HELP);
    add_optional_integer<std::uint64_t>(play_cmd, "--validation-frames", play.validation_frames, "VALIDATION_FRAMES",
                                        VALIDATION_FRAMES_HELP, std::pair<std::uint64_t, std::uint64_t>{1, 3600})
        ->needs(play_drive);
    add_optional_path(play_cmd, "--report-dir", play.report_dir, "REPORT_DIR", REPORT_DIR_HELP);
    add_optional_text(play_cmd, "--move-keys", play.move_keys, "MOVE_KEYS", MOVE_KEYS_HELP);
    add_optional_text(play_cmd, "--turn-keys", play.turn_keys, "TURN_KEYS", TURN_KEYS_HELP);

    joined_cmd = subcommand("joined-diagnostic", "Finite loopback session; actual disclosed markers on a synthetic plane");
    add_path(joined_cmd, "--kit", joined.kit, "KIT", "Existing server kit of the loopback world server")->required();
    add_path(joined_cmd, "--operator-credential-file", joined.operator_credential_file, "OPERATOR_CREDENTIAL_FILE",
             "Existing operator token file; no Moothouse login or house creation")
        ->required();
    add_integer<std::uint64_t>(joined_cmd, "--duration-secs", joined.duration_secs, "DURATION_SECS",
                               "Wall duration after connection; expires even if no frame can be drawn",
                               std::pair<std::uint64_t, std::uint64_t>{1, 600});
    report_options(joined_cmd, joined);
    add_optional_path(joined_cmd, "--observation-file", joined.observation_file, "OBSERVATION_FILE",
                      "Private bounded trial observation; create-new, never an authority input");

    scene_cmd = subcommand("scene", "Capture an admitted public scene with no fixture actors; optional orbit window");
    add_path(scene_cmd, "--scope", scene.scope, "SCOPE",
             "Exact `tessary.semantic_scope/1` document pinned by the admitted pack")
        ->required();
    add_path(scene_cmd, "--scene", scene.scene, "SCENE",
             "Exact `tessary.public_scene/1` document pinned by the semantic scope")
        ->required();
    add_path(scene_cmd, "--layout", scene.layout, "LAYOUT", "Exact cooked `tessary.world_layout/1` document")
        ->required();
    add_text(scene_cmd, "--layout-sha256", scene.layout_sha256, "LAYOUT_SHA256",
             "Trusted SHA-256 of the world layout document")
        ->required();
    add_text(scene_cmd, "--source-revision", scene.source_revision, "SOURCE_REVISION",
             "Source revision the world layout must record")
        ->required();
    add_text(scene_cmd, "--plan-sha256", scene.plan_sha256, "PLAN_SHA256",
             "Source plan SHA-256 the world layout must record")
        ->required();
    add_text(scene_cmd, "--recipe-sha256", scene.recipe_sha256, "RECIPE_SHA256",
             "Source recipe SHA-256 the world layout must record")
        ->required();
    add_text(scene_cmd, "--projector-sha256", scene.projector_sha256, "PROJECTOR_SHA256",
             "Source projector SHA-256 the world layout must record")
        ->required();
    add_path(scene_cmd, "--out", scene.out, "OUT",
             "New output directory; an existing directory is refused to preserve evidence")
        ->capture_default_str();
    add_integer<std::uint32_t>(scene_cmd, "--width", scene.width, "WIDTH", "Capture width in pixels (1 to 8192)");
    add_integer<std::uint32_t>(scene_cmd, "--height", scene.height, "HEIGHT", "Capture height in pixels (1 to 8192)");
    // Each occurrence is checked alone as it is parsed, and its three values append to the list.
    scene_cmd
        ->add_option(
            "--target-mm",
            [this](const CLI::results_t& given) {
              for (const std::int32_t value : target_values_of(given)) target_values.push_back(value);
              return true;
            },
            "Optional absolute east/up/south camera target in millimetres")
        ->type_name("TARGET_MM")
        ->expected(1, 3)
        ->allow_extra_args(false)
        ->trigger_on_parse();
    add_integer<std::uint32_t>(scene_cmd, "--distance-mm", scene.distance_mm, "DISTANCE_MM",
                               "Camera distance from the target in millimetres");
    add_integer<std::int32_t>(scene_cmd, "--pitch-millideg", scene.pitch_millideg, "PITCH_MILLIDEG",
                              "Camera pitch in millidegrees");
    add_integer<std::int32_t>(scene_cmd, "--yaw-millideg", scene.yaw_millideg, "YAW_MILLIDEG",
                              "Camera yaw in millidegrees");
    add_optional_integer<std::uint64_t>(scene_cmd, "--window-frames", scene.window_frames, "WINDOW_FRAMES",
                                        "Also open the orbit window after capture; zero frames means interactive");

    public_joined_cmd = subcommand("public-joined", "Authenticated public Green with a fixed 20-minute local client profile");
    add_public_joined();

    provenance_cmd = subcommand("provenance", "Print embedded build provenance without opening assets, a window or a GPU");

    smoke_cmd = subcommand("smoke", "Finite offscreen GPU capture, withdrawal, resize and device recreation");
    add_path(smoke_cmd, "--out", smoke.out, "OUT",
             "Output directory for the captures and their receipt; created when missing")
        ->capture_default_str();
    add_integer<std::uint32_t>(smoke_cmd, "--width", smoke.width, "WIDTH", "Capture width in pixels");
    add_integer<std::uint32_t>(smoke_cmd, "--height", smoke.height, "HEIGHT", "Capture height in pixels");

    window_cmd = subcommand("window", "Native window; arrow keys orbit, +/- zoom, Escape closes. No gameplay input");
    add_integer<std::uint64_t>(window_cmd, "--frames", window.frames, "FRAMES",
                               "Exit after this many presented frames; zero means interactive");
    auto* diagnostics = add_optional_path(window_cmd, "--diagnostics", window.diagnostics, "DIAGNOSTICS",
                                          "Opt-in local JSONL diagnostics (new file; at most 64 events / 256 KiB)");
    auto* consent = add_flag(window_cmd, "--consent-diagnostics", window.consent_diagnostics,
                             "Explicit consent to local fixture cadence collection; no uploads");
    diagnostics->needs(consent);
    consent->needs(diagnostics);
    report_options(window_cmd, window);

    // Before any check, every option takes the mark off its values.
    for (CLI::App* a : app.get_subcommands([](CLI::App*) { return true; }))
      unmark_values_of(a);
    unmark_values_of(&app);
  }

  void unmark_values_of(CLI::App* a) {
    for (CLI::Option* option : a->get_options())
      if (option->get_expected_max() > 0)
        option->transform(CLI::Validator(
            [this](std::string& value) {
              remove_mark(value, mark);
              return std::string();
            },
            "", ""));
  }

  // The arguments as the library reads them: reversed, with `mark` after every "--name=" of an
  // option that takes a value (a flag given "--flag=" is refused on its own).
  std::vector<std::string> library_arguments(std::span<const std::string> given, std::string given_mark) {
    mark = std::move(given_mark);
    std::vector<std::string> valued;
    for (const CLI::App* a : apps())
      for (const CLI::Option* option : a->get_options())
        if (option->get_expected_max() > 0)
          for (const std::string& name : option->get_lnames()) valued.push_back("--" + name + "=");
    std::vector<std::string> reversed;
    reversed.reserve(given.size());
    for (auto arg = given.rbegin(); arg != given.rend(); ++arg)
      reversed.push_back(std::ranges::find(valued, *arg) != valued.end() ? *arg + mark : *arg);
    return reversed;
  }

  CLI::App* subcommand(const std::string& name, const std::string& about) {
    CLI::App* sub = app.add_subcommand(name, about);
    sub->set_help_flag("--help", "Print help");
    sub->fallthrough();
    return sub;
  }

  // A flag takes no value and may be given once; the field is set after the parse.
  CLI::Option* add_flag(CLI::App* sub, const std::string& name, bool& target, std::string_view help) {
    const std::string text(help);
    CLI::Option* option = sub->add_flag(name, text)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    flags.emplace_back(option, &target);
    return option;
  }

  // The four report options of every window command.
  template <class T>
  void report_options(CLI::App* sub, T& options) {
    add_optional_path(sub, "--report-dir", options.report_dir, "REPORT_DIR", REPORT_DIR_HELP);
    add_enum(sub, "--report-key", options.report_key, "REPORT_KEY",
             {{"f8", ReportKey::F8}, {"f9", ReportKey::F9}, {"f10", ReportKey::F10}}, REPORT_KEY_HELP);
    add_enum(sub, "--report-button", options.report_button, "REPORT_BUTTON",
             {{"start", ReportButton::Start}, {"left-shoulder", ReportButton::LeftShoulder}}, REPORT_BUTTON_HELP);
    add_flag(sub, "--report-open", options.report_open, REPORT_OPEN_HELP);
  }

  void add_public_joined() {
    CLI::App* s = public_joined_cmd;
    public_joined::Options& o = public_joined;
    add_path(s, "--standard-root", o.standard_root, "STANDARD_ROOT",
             "Original fixed Standard pack, `world_layout.json`, `semantic_scope.json`, `scene.json`")
        ->required();
    add_path(s, "--geometry-inputs", o.geometry_inputs, "GEOMETRY_INPUTS",
             "Fixed `component2.json`, `town.json`, `region.json` and `route_recipe.json`")
        ->required();
    add_path(s, "--rules-root", o.rules_root, "RULES_ROOT", "Actual server rules, loaded through `ContentPack::load`")
        ->required();
    add_path(s, "--kit", o.kit, "KIT", "Existing public `ServerKit` text3 emitted by the actual local realm")
        ->required();
    add_optional_text(s, "--discovery-host", o.discovery_host, "DISCOVERY_HOST",
                      "Discover only the active edge address; packaged server/world keys stay pinned");
    credential_file =
        add_optional_path(s, "--operator-credential-file", o.operator_credential_file, "OPERATOR_CREDENTIAL_FILE",
                          "Existing selected operator token file; contents never enter CLI or reports");
    auto* shared = add_flag(s, "--shared-households", o.shared_households,
                            "Explicit shared-household muster policy; must match the actual realm kit");
    authorize_endpoint = add_optional_text(s, "--authorize-endpoint", o.authorize_endpoint, "AUTHORIZE_ENDPOINT",
                                           "Admitted HTTPS website authorization endpoint; requires shared households");
    client_id = add_optional_text(s, "--client-id", o.client_id, "CLIENT_ID",
                                  "Public native client identifier; never a client secret");
    auto* manual = add_flag(s, "--manual-browser", o.manual_browser, MANUAL_BROWSER_HELP);
    auto* frames = add_optional_integer<std::uint64_t>(s, "--validation-frames", o.validation_frames,
                                                       "VALIDATION_FRAMES", VALIDATION_FRAMES_HELP,
                                                       std::pair<std::uint64_t, std::uint64_t>{1, 3600});
    add_optional_path(s, "--public-diagnostics", o.public_diagnostics, "PUBLIC_DIAGNOSTICS",
                      "Opt-in local cadence JSONL outside the report directory; create-new only");
    add_optional_path(s, "--local-lifecycle-root", o.local_lifecycle_root, "LOCAL_LIFECYCLE_ROOT",
                      "Explicit local launcher channel; all three arguments are required together");
    add_optional_integer<std::uint64_t>(s, "--local-lifecycle-deadline-ticks", o.local_lifecycle_deadline_ticks,
                                        "LOCAL_LIFECYCLE_DEADLINE_TICKS",
                                        "Launcher deadline in performance-counter ticks; with --local-lifecycle-root");
    add_optional_integer<std::uint8_t>(s, "--local-lifecycle-generation", o.local_lifecycle_generation,
                                       "LOCAL_LIFECYCLE_GENERATION",
                                       "Launcher channel generation (0, 1 or 2); with --local-lifecycle-root");
    report_options(s, o);
    auto* drive = add_optional_path(s, "--gui-drive-dir", o.gui_drive_dir, "GUI_DRIVE_DIR", GUI_DRIVE_HELP);
    add_text(s, "--move-keys", o.move_keys, "MOVE_KEYS", MOVE_KEYS_HELP)->capture_default_str();
    add_text(s, "--turn-keys", o.turn_keys, "TURN_KEYS", TURN_KEYS_HELP)->capture_default_str();

    credential_file->excludes(authorize_endpoint)->excludes(client_id)->excludes(manual);
    authorize_endpoint->needs(client_id)->needs(shared);
    client_id->needs(authorize_endpoint)->needs(shared);
    manual->needs(authorize_endpoint)->needs(client_id);
    frames->needs(drive);
  }

  // Every app of the command line: the program and its subcommands.
  std::vector<const CLI::App*> apps() const {
    std::vector<const CLI::App*> out{&app};
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) out.push_back(sub);
    return out;
  }

  // A flag takes no value. The library hands "--flag=VALUE" to the flag itself (and reads an
  // empty value, "true" or "{}" as none), so every argument of that form that names a flag must
  // have been taken whole as the value of another option, as in "--move-keys --report-open=x".
  void refuse_flag_values(std::span<const std::string> args) const {
    ValueUse use{args, {}, {}};
    std::vector<std::string> flag_names;
    for (const CLI::App* a : apps())
      for (const CLI::Option* option : a->get_options()) {
        const bool flag = option->get_expected_max() == 0;
        for (const std::string& name : option->get_lnames()) (flag ? flag_names : use.names).push_back("--" + name);
        if (!flag) use.values.insert(use.values.end(), option->results().begin(), option->results().end());
      }
    for (const std::string& arg : args) {
      const std::size_t equals = arg.find('=');
      if (equals == std::string::npos || std::ranges::find(flag_names, arg.substr(0, equals)) == flag_names.end())
        continue;
      if (std::ranges::count(args, arg) > use.taken_whole(arg))
        throw CLI::ArgumentMismatch(arg.substr(0, equals) + " takes no value; " + arg + " was given");
    }
  }

  // public-joined needs a credential source: the operator token file unless both browser
  // options are given.
  void require_credential_source() const {
    if (!public_joined_cmd->parsed() || credential_file->count() > 0) return;
    if (authorize_endpoint->count() > 0 && client_id->count() > 0) return;
    throw CLI::RequiredError(
        "--operator-credential-file is required unless both --authorize-endpoint and --client-id are given",
        CLI::ExitCodes::RequiredError);
  }

  // The arguments the parser did not take, in the order given.
  std::string unexpected_arguments() const {
    const std::vector<std::string> left = app.remaining(true);
    std::string text = left.size() > 1 ? "The following arguments were not expected:"
                                       : "The following argument was not expected:";
    for (const std::string& arg : left) text += " " + arg;
    remove_mark(text, mark);
    return text;
  }

  Command command() {
    for (const auto& [option, target] : flags) *target = option->count() > 0;
    if (sign_in_cmd->parsed()) return sign_in;
    if (play_cmd->parsed()) return play;
    if (joined_cmd->parsed()) return joined;
    if (scene_cmd->parsed()) {
      if (!target_values.empty()) scene.target_mm = target_values;
      return scene;
    }
    if (public_joined_cmd->parsed()) return public_joined;
    if (provenance_cmd->parsed()) return ProvenanceOptions{};
    if (smoke_cmd->parsed()) return smoke;
    return window;
  }
};

}  // namespace

std::string terminal_safe(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto code_point = sl_platform::text::decode_utf8(text, pos);
    if (!code_point) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      out += "\\x{";
      out.push_back(DIGITS[byte >> 4]);
      out.push_back(DIGITS[byte & 0x0F]);
      out.push_back('}');
      ++pos;
      continue;
    }
    const char32_t c = code_point->value;
    if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(text.substr(pos, code_point->length));
    }
    pos += code_point->length;
  }
  return out;
}

std::expected<Cli, CliError> parse_cli(std::span<const std::string> args) {
  const std::span<const std::string> given = args.empty() ? args : args.subspan(1);
  const std::string mark = mark_absent_from(given);
  // A message may quote an argument as the library was handed it.
  const auto usage = [&mark](std::string text) {
    remove_mark(text, mark);
    return std::unexpected(CliError{CliError::Kind::Usage, std::move(text)});
  };
  try {
    auto parser = std::make_unique<Parser>();
    // CLI11 consumes a reversed list; the program name is not part of it.
    std::vector<std::string> reversed = parser->library_arguments(given, mark);
    std::optional<CliError> help;
    try {
      parser->app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      help = CliError{CliError::Kind::Help, parser->app.help()};
    } catch (const CLI::CallForAllHelp&) {
      help = CliError{CliError::Kind::Help, parser->app.help("", CLI::AppFormatMode::All)};
    } catch (const CLI::ExtrasError&) {
      return usage(parser->unexpected_arguments());
    } catch (const CLI::RequiredError& error) {
      // Without a subcommand, an argument left over is a misspelled one: name it.
      if (parser->app.get_subcommands().empty() && !parser->app.remaining(true).empty())
        return usage(parser->unexpected_arguments());
      return usage(error.what());
    }
    // A flag given a value is refused even beside a help request ("--help=false" asks for none).
    parser->refuse_flag_values(given);
    if (help) return std::unexpected(std::move(*help));
    parser->require_credential_source();
    Cli cli = std::move(parser->cli);
    cli.command = parser->command();
    return cli;
  } catch (const CLI::ParseError& error) {
    return usage(error.what());
  } catch (const std::exception& error) {
    return usage(error.what());
  } catch (...) {
    return usage("command line could not be parsed");
  }
}

}  // namespace sl_client_gpu
