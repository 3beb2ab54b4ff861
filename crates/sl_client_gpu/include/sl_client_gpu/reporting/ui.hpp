#pragma once
// reporting/ui: the report form controller.
//
// Owns the draft store front end, the form model of the one draft being edited and the focus
// ring. Every user action and GUI-drive action ends in at most one store command; at most one is
// in flight at a time. Nothing here waits on the disk, and nothing leaves the machine.
//
//   auto ui = ReportUi::create("/home/a/.local/share/tessary/v3/report-drafts");
//   ui->open(context, now_ms, EvidenceInputs{});   // a new draft with a fresh id
//   ui->navigate(UiAction::Next);                   // focus moves along the drawn fields
//   ui->show(imgui_context, now_ms);                // once per frame: poll, draw, act
//
// The drawing (show) is the only part that talks to the GUI toolkit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sl_client_gpu/reporting.hpp"
#include "sl_client_gpu/reporting/ui/form.hpp"
#include "sl_client_gpu/reporting/ui/input.hpp"
#include "sl_platform/json.hpp"

struct ImGuiContext;

namespace sl_client_gpu::reporting::ui {

// EvidenceInputs: what the host offers when a new draft is created.
struct EvidenceInputs {
  std::optional<std::vector<std::uint8_t>> disclosed_snapshot;
  std::optional<std::vector<std::uint8_t>> diagnostics;
  std::optional<std::vector<std::uint8_t>> screenshot;

  // Empty buffers and buffers over 2 MiB are dropped.
  EvidenceInputs bounded() &&;
  const std::vector<std::uint8_t>* get(br::EvidenceKind kind) const noexcept;
};

// DeveloperAction: the GUI drive's bounded report actions.
struct DevEdit { TextField field; std::string text; };
struct DevSave {};
struct DevFind {};
struct DevReopen { std::size_t index = 0; };
struct DevExport { std::string directory; };
struct DevClose {};
using DeveloperAction = std::variant<DevEdit, DevSave, DevFind, DevReopen, DevExport, DevClose>;

// Action: the form's closed set of actions, handled by the one dispatch.
enum class ActionKind : std::uint8_t {
  Save, Export, CopyExport, Delete, Close, List, Load, Discard, Attach, Preview, Consent, Remove, Keyboard, Key, Category
};
struct Action {
  ActionKind kind = ActionKind::Save;
  std::string id;                                   // Load
  br::EvidenceKind evidence = br::EvidenceKind::DisclosedHighlight;  // Attach, Preview, Consent, Remove
  bool consent = false;                             // Consent
  TextField field = TextField::Description;         // Keyboard
  std::size_t key = 0;                              // Key
};

inline constexpr std::string_view KEYS = "1234567890qwertyuiopasdfghjkl.zxcvbnm,?!";
inline constexpr std::size_t KEY_COUNT = 45;  // 40 characters, Space, Backspace, Newline, Shift, Done
inline constexpr br::EvidenceKind KINDS[] = {br::EvidenceKind::DisclosedHighlight, br::EvidenceKind::Screenshot,
                                             br::EvidenceKind::SanitizedDiagnostics, br::EvidenceKind::CrashArtifact};

std::string status_text(const Status& status);
std::string_view category_text(std::optional<br::Category> category) noexcept;
std::string_view kind_text(br::EvidenceKind kind) noexcept;

// The preview on show: text, or an image uploaded as a GUI texture.
struct PreviewImage {
  std::uint64_t texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using PreviewShown = std::variant<std::string, PreviewImage>;

// Uploads a preview image as a GUI texture and gives its identity; none when it cannot.
using PreviewUploader = std::function<std::optional<std::uint64_t>(const PreviewRgba& image)>;

class ReportUi {
 public:
  // create: the root's parent becomes the default export parent (UnsafePath without one); then the
  // store starts with the default limits.
  static StoreResult<ReportUi> create(const std::string& root);

  ReportUi(ReportUi&&) noexcept = default;
  ReportUi& operator=(ReportUi&&) noexcept = default;

  bool is_open() const noexcept { return open_; }
  bool take_open_request() noexcept;
  StoreResult<void> open(br::ReportContext context, std::uint64_t now_unix_ms, EvidenceInputs evidence);
  void close() noexcept;
  void navigate(UiAction action);
  void poll();
  // One frame: poll, draw the form (or the closed-state button) and run at most one action.
  void show(ImGuiContext* context, std::uint64_t now_unix_ms);
  bool developer(DeveloperAction action, std::uint64_t now_unix_ms);
  sl_platform::json::Value developer_snapshot() const;
  StoreResult<void> shutdown() &&;

  // The overlay's texture upload for previews, and the device reset that drops the preview.
  void set_preview_uploader(PreviewUploader uploader) { uploader_ = std::move(uploader); }
  void drop_preview() noexcept { preview_.reset(); }
  // The clipboard text the last frame asked to copy (the overlay hands it to the window).
  std::optional<std::string> take_clipboard() noexcept;

  // State, for drawing and tests.
  bool ready() const noexcept { return ready_; }
  bool busy() const noexcept;
  const std::optional<Failure>& store_error() const noexcept { return store_error_; }
  const std::optional<Form>& form() const noexcept { return form_; }
  const std::string& notice() const noexcept { return notice_; }
  const std::vector<ListedDraft>& drafts() const noexcept { return drafts_; }
  const std::optional<PreviewShown>& preview() const noexcept { return preview_; }
  const std::string& export_directory() const noexcept { return export_directory_; }
  const std::optional<std::string>& last_export() const noexcept { return last_export_; }
  const FocusRing& focus() const noexcept { return focus_; }
  std::optional<TextField> keyboard() const noexcept { return keyboard_; }
  bool uppercase() const noexcept { return uppercase_; }
  const EvidenceInputs& evidence() const noexcept { return evidence_; }
  bool auxiliary_pending() const noexcept { return auxiliary_.has_value(); }

  void act(const Action& action, std::uint64_t now_unix_ms);

 private:
  struct Auxiliary {
    std::uint64_t ticket = 0;
    enum class Kind : std::uint8_t { List, Load, Preview } kind = Kind::List;
    std::string id;
    br::EvidenceKind evidence = br::EvidenceKind::DisclosedHighlight;
  };

  explicit ReportUi(DraftStore store, std::string export_parent);
  void submit(Command command, Operation operation);
  void auxiliary(Command command, Auxiliary operation);
  void apply_auxiliary(const Auxiliary& aux, Reply reply);
  void type_key(std::size_t index);
  std::string default_export_directory(const std::string& id, std::uint64_t ms) const;

  std::optional<DraftStore> store_;
  bool ready_ = false;
  std::optional<Failure> store_error_;
  std::optional<Form> form_;
  bool open_ = false;
  EvidenceInputs evidence_;
  std::optional<Auxiliary> auxiliary_;
  std::vector<ListedDraft> drafts_;
  std::optional<PreviewShown> preview_;
  std::string export_directory_;
  std::optional<std::pair<std::uint64_t, std::string>> pending_export_;
  std::optional<std::string> last_export_;
  std::string export_parent_;
  std::string notice_;
  // A text set by the GUI drive since the last frame: a text widget still editing its own copy
  // lets go at the next frame, so the form's text is shown rather than overwritten.
  bool external_edit_ = false;
  FocusRing focus_;
  bool focus_requested_ = false;
  bool open_requested_ = false;
  bool copy_export_requested_ = false;
  std::optional<Field> activate_;
  std::optional<TextField> keyboard_;
  bool uppercase_ = false;
  PreviewUploader uploader_;
  std::optional<std::string> clipboard_;
  std::uint64_t next_texture_ = 1;

  friend struct FormDrawing;
};

}  // namespace sl_client_gpu::reporting::ui
