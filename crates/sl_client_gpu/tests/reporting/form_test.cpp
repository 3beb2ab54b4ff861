// The form model's revision and acknowledgement rules, and the input gate, focus ring and
// controller mapping.
#include "sl_client_gpu/reporting/ui/form.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "reporting/report_support.hpp"
#include "sl_client_gpu/reporting/ui/gamepad.hpp"
#include "sl_client_gpu/reporting/ui/input.hpp"

namespace form_test {
namespace {

using namespace sl_client_gpu::reporting;
using namespace sl_client_gpu::reporting::ui;
using report_test::ID_A;
using report_test::ID_B;

// The one accepted edit takes the form to revision 1, a number later tests rely on. Creation time
// 1000 is also the lowest save time the form hands out, and ID_A is the identity that replies must
// match.
Form typed_form(std::string text = "It broke") {
  Form f = Form::create(ID_A, 1000, report_test::br::ReportContext::unavailable(report_test::br::Platform::Linux));
  EXPECT_TRUE(f.edit(TextField::Description, std::move(text)).has_value());
  return f;
}

// Calling save_command alone does not make the form pending, so a test can build several drafts in
// a row. Only submitted() ties a ticket to the operation and starts the wait for a reply.
report_test::br::Draft draft_of(Form& f, std::uint64_t now) {
  auto c = f.save_command(now);
  EXPECT_TRUE(c.has_value());
  return std::get<Save>(*c).draft;
}

Reply saved_reply(std::uint64_t ticket, report_test::br::Draft d) { return Reply{ticket, Outcome{Saved{std::move(d)}}}; }

// Dirty and unsaved text are separate facts: a blank form counts as dirty, yet has no typed words
// to lose. The first accepted edit, in whichever text field, turns the second one on.
TEST(Form, NewFormIsDirtyWithoutUnsavedText) {
  Form f = Form::create(ID_A, 1000, report_test::br::ReportContext::unavailable(report_test::br::Platform::Linux));
  EXPECT_TRUE(f.dirty());
  EXPECT_FALSE(f.has_unsaved_text());
  ASSERT_TRUE(f.edit(TextField::Steps, "x").has_value());
  EXPECT_TRUE(f.has_unsaved_text());
  EXPECT_EQ(f.status().kind, StatusKind::Unsaved);
}

TEST(Form, EditRules) {
  Form f = typed_form();
  // Taken after the first edit, so that setting identical text can be shown to leave the count
  // alone. Otherwise a no-op edit during a save would make the saved text look outdated.
  const auto revision = f.revision();
  ASSERT_TRUE(f.edit(TextField::Description, "It broke").has_value());  // same text
  EXPECT_EQ(f.revision(), revision);
  struct Case {
    std::string text;
    bool ok;
  };
  // The length limit is inclusive: 8192 letters pass and 8193 fail. Control characters are
  // refused, both the one-byte bell and U+0085 in its two-byte UTF-8 form, except for tab, line
  // feed and carriage return. A lone 0xFF byte is not valid UTF-8.
  const std::vector<Case> cases = {{std::string(8192, 'a'), true},  {std::string(8193, 'a'), false},
                                   {"bell \a", false},               {"next line \xC2\x85", false},
                                   {"tab\tlf\ncr\r", true},          {"\xff", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16));
    // A refused edit must leave the last accepted text in place. For the 8193-letter case that is
    // the 8192 letters stored by the case before it.
    const std::string before = f.fields().expected;
    auto r = f.edit(TextField::Expected, c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().display(), "Invalid(Text)");
      EXPECT_EQ(f.fields().expected, before);
    }
  }
  // At the top of the range the counter stays put. Wrapping to 0 would give newer text a lower
  // number than text saved earlier.
  f.set_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(f.edit(TextField::Steps, "saturates").has_value());
  EXPECT_EQ(f.revision(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Form, SaveWithTypingInFlightKeepsNewerText) {
  Form f = typed_form();
  // The draft has to be built before submitted(), because save_command answers Busy while an
  // operation is pending. It captures "It broke" at revision 1.
  auto d = draft_of(f, 2000);
  f.submitted(7, Operation::Save);
  // Editing stays allowed during a save. This moves the form to revision 2 while ticket 7 still
  // stands for revision 1.
  ASSERT_TRUE(f.edit(TextField::Description, "It broke twice").has_value());
  EXPECT_EQ(f.status().kind, StatusKind::Pending);
  EXPECT_EQ(f.status().operation, Operation::Save);
  // A foreign ticket changes nothing; the own ticket still applies later.
  EXPECT_FALSE(f.on_reply(saved_reply(8, d)));
  EXPECT_TRUE(f.pending());
  EXPECT_TRUE(f.on_reply(saved_reply(7, d)));
  EXPECT_EQ(f.status().kind, StatusKind::NewerEditsUnsaved);
  EXPECT_EQ(f.fields().description, "It broke twice");
  EXPECT_EQ(f.saved()->description, "It broke");
  // The reply confirms the revision that was current at submission, 1, and not the present 2. That
  // gap is what reports newer edits as unsaved and holds back the export.
  EXPECT_EQ(f.saved_revision(), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(f.can_export());
}

// With no edit between submission and reply, the saved and current revisions agree, so the status
// is plain SavedOnDevice and export opens up.
TEST(Form, SaveWithoutTypingInstalls) {
  Form f = typed_form();
  auto d = draft_of(f, 2000);
  f.submitted(1, Operation::Save);
  ASSERT_TRUE(f.on_reply(saved_reply(1, d)));
  EXPECT_EQ(f.status().kind, StatusKind::SavedOnDevice);
  EXPECT_TRUE(f.can_export());
  auto e = f.export_command("/tmp/out");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<Export>(*e).id, ID_A);
  // Evidence confirmed while older text edits are unsaved keeps the edits.
  ASSERT_TRUE(f.edit(TextField::Expected, "open").has_value());
  f.submitted(2, Operation::Attach);
  // This copy predates the "open" edit, so its text is older than what the form shows. Taking over
  // the whole draft from the reply would wipe that edit; only the evidence may come across.
  auto with = d;
  with.set_evidence(report_test::br::EvidenceKind::Screenshot,
                    report_test::br::Available<report_test::br::EvidenceRef>::known({std::string(64, 'a'), 10}));
  // An attach reply confirms evidence and no text, so the saved revision must not advance. If it
  // did, the unsaved "open" would pass for saved.
  const auto saved_revision = f.saved_revision();
  ASSERT_TRUE(f.on_reply(saved_reply(2, with)));
  EXPECT_EQ(f.status().kind, StatusKind::NewerEditsUnsaved);
  EXPECT_EQ(f.fields().expected, "open");
  EXPECT_EQ(f.saved()->evidence.size(), 1u);
  EXPECT_EQ(f.saved_revision(), saved_revision);
  // The next save carries the confirmed evidence slots.
  EXPECT_EQ(draft_of(f, 3000).evidence.size(), 1u);
}

TEST(Form, MismatchedRepliesAndDelete) {
  Form f = typed_form();
  auto d = draft_of(f, 2000);
  // A reply with the right ticket can still be wrong in content. Here the loaded draft carries
  // ID_B while the form is ID_A, so the form reports Corrupt, keeps its own text and stops
  // waiting.
  f.submitted(3, Operation::Load);
  auto other = d;
  other.id = ID_B;
  ASSERT_TRUE(f.on_reply(Reply{3, Outcome{Loaded{other}}}));
  EXPECT_EQ(f.status().kind, StatusKind::Failed);
  EXPECT_EQ(f.status().failure.display(), "Corrupt");
  EXPECT_FALSE(f.pending());
  // The same check covers the kind of outcome: a Deleted answer to a Save is Corrupt as well.
  f.submitted(4, Operation::Save);
  ASSERT_TRUE(f.on_reply(Reply{4, Outcome{Deleted{}}}));
  EXPECT_EQ(f.status().failure.display(), "Corrupt");
  // A proper save comes first so that the delete below has a saved copy to drop.
  f.submitted(5, Operation::Save);
  ASSERT_TRUE(f.on_reply(saved_reply(5, d)));
  f.submitted(6, Operation::Delete);
  ASSERT_TRUE(f.on_reply(Reply{6, Outcome{Deleted{}}}));
  EXPECT_EQ(f.status().kind, StatusKind::Deleted);
  EXPECT_FALSE(f.saved().has_value());
  EXPECT_FALSE(f.can_export());
  // Deleting removes the saved copy but not the typed words, which can still be saved again.
  EXPECT_EQ(f.fields().description, "It broke");
  f.submitted(7, Operation::Save);
  // A failure sent by the other side is shown as it is, here Busy, and is not turned into Corrupt.
  ASSERT_TRUE(f.on_reply(Reply{7, std::unexpected(Failure::of(FailureKind::Busy))}));
  EXPECT_EQ(f.status().failure.display(), "Busy");
  // Unlike on_reply, refused() takes no ticket; it reports a failure directly, and the text
  // survives this too.
  f.refused(Failure::of(FailureKind::Disconnected));
  EXPECT_EQ(f.status().kind, StatusKind::Failed);
  EXPECT_EQ(f.fields().description, "It broke");
}

// The time used is the largest of the creation time, the given time and the last time handed out:
// 500 gives 1000, 5000 gives 5000, then 4000 still gives 5000. The form remembers the last one
// even though no save was submitted.
TEST(Form, SaveTimesNeverRunBackwards) {
  Form f = typed_form();
  EXPECT_EQ(draft_of(f, 500).updated_unix_ms, 1000u);  // before creation: creation time
  EXPECT_EQ(draft_of(f, 5000).updated_unix_ms, 5000u);
  EXPECT_EQ(draft_of(f, 4000).updated_unix_ms, 5000u);  // clock went back
  f.submitted(1, Operation::Save);
  EXPECT_EQ(f.save_command(6000).error().display(), "Busy");
  Form blank = Form::create(ID_A, 1, report_test::br::ReportContext::unavailable(report_test::br::Platform::Linux));
  EXPECT_EQ(blank.save_command(2).error().display(), "Invalid(Text)");
  // Without a saved copy there is nothing to export, and the answer is Busy rather than Invalid.
  EXPECT_EQ(blank.export_command("/x").error().display(), "Busy");
}

TEST(InputGate, QuarantineAcrossOpenAndClose) {
  InputGate gate;
  const auto w = key_slot(KEY_W);
  // edge() returns whether the gate consumed the event. False means the world received this press,
  // so the world is also the one that thinks W is down.
  EXPECT_FALSE(gate.edge(w, true));
  EXPECT_TRUE(gate.set_open(true));
  EXPECT_TRUE(gate.quarantined());
  // W is still held, so the quarantine outlives the form. Until the release, set_open(false)
  // leaves the world blocked.
  EXPECT_TRUE(gate.set_open(false));
  EXPECT_TRUE(gate.blocks_world());
  EXPECT_TRUE(gate.edge(w, false));  // the release ending the quarantine is consumed
  EXPECT_FALSE(gate.blocks_world());
  EXPECT_FALSE(gate.edge(w, true));
  // Nothing held: no quarantine.
  InputGate free;
  free.set_open(true);
  free.set_open(false);
  EXPECT_FALSE(free.edge(w, true));
  EXPECT_FALSE(free.set_open(false));
}

TEST(InputGate, FocusSlotsAndDisconnects) {
  InputGate gate;
  gate.set_open(true);
  gate.edge(key_slot(KEY_W), true);
  // Losing focus forgets the held W, since its release may never be delivered. Otherwise the close
  // below would start a quarantine that nothing ends.
  gate.focus(false);
  EXPECT_TRUE(gate.blocks_world());
  EXPECT_FALSE(gate.blocks_developer_world() && !gate.is_open());
  gate.set_open(false);
  gate.focus(true);
  EXPECT_FALSE(gate.blocks_world());
  // Slots outside the table are consumed even while the world is free, and their presses are not
  // remembered: neither is released here, yet the quarantine at the end still clears.
  EXPECT_TRUE(gate.edge(512, true));
  EXPECT_TRUE(gate.edge(NO_SLOT, true));
  // Other mouse buttons run up to slot 447. Number 43 would land on 448, where the pad slots
  // begin: with 16 slots per device, device 2 starts at 448 + 2 * 16 = 480.
  EXPECT_EQ(mouse_slot(MouseButton::Other, 42), 447u);
  EXPECT_EQ(mouse_slot(MouseButton::Other, 43), NO_SLOT);
  EXPECT_EQ(pad_slot(2, PadButton::Menu), 480u);
  // Device 2 releases slots 480-495 only; the key keeps the quarantine.
  gate.edge(pad_slot(2, PadButton::South), true);
  gate.edge(key_slot(KEY_W), true);
  gate.set_open(true);
  gate.set_open(false);
  gate.device_disconnected(480, 16);
  EXPECT_TRUE(gate.quarantined());
  EXPECT_TRUE(gate.edge(key_slot(KEY_W), false));
  EXPECT_FALSE(gate.quarantined());
}

// While the form is closed, only the bound button opens it. Once open, the fixed mapping takes
// over, so LeftShoulder means Previous although it is the open button, and Menu goes back although
// it is not bound.
TEST(PadAction, Mapping) {
  Bindings b{KEY_F8, PadButton::LeftShoulder};
  EXPECT_EQ(pad_action(PadButton::Menu, b, false), std::nullopt);
  EXPECT_EQ(pad_action(PadButton::LeftShoulder, b, false), UiAction::OpenReport);
  EXPECT_EQ(pad_action(PadButton::Menu, b, true), UiAction::Back);
  EXPECT_EQ(pad_action(PadButton::East, b, true), UiAction::Back);
  EXPECT_EQ(pad_action(PadButton::South, b, true), UiAction::Activate);
  EXPECT_EQ(pad_action(PadButton::LeftShoulder, b, true), UiAction::Previous);
  EXPECT_EQ(pad_action(PadButton::RightShoulder, b, true), UiAction::Next);
  EXPECT_EQ(pad_action(PadButton::DpadLeft, b, true), UiAction::Left);
}

TEST(FocusRing, UpdateSelectPreferStep) {
  const Field A = Field::of(FieldKind::Save), B = Field::of(FieldKind::Export), C = Field::of(FieldKind::Close);
  FocusRing ring;
  EXPECT_EQ(ring.step(true), std::nullopt);
  // Repeats are dropped at their later position, which keeps the order A, B, C. With no earlier
  // selection the first field is chosen.
  ring.update({A, B, A, C});
  EXPECT_EQ(ring.fields(), (std::vector<Field>{A, B, C}));
  EXPECT_EQ(ring.selected(), A);
  ring.select(C);
  EXPECT_EQ(ring.step(true), A);
  ring.select(C);
  EXPECT_EQ(ring.step(false), B);
  ring.select(Field::of(FieldKind::List));  // not listed: nothing changes
  EXPECT_EQ(ring.selected(), B);
  // Unlike select(), prefer() accepts a field that is not listed yet. It holds until an update
  // arrives without that field.
  ring.prefer(Field::of(FieldKind::Keyboard, 0));
  EXPECT_EQ(ring.selected(), Field::of(FieldKind::Keyboard, 0));
  ring.update({A, B});
  EXPECT_EQ(ring.selected(), A);  // vanished: the first field
  std::vector<Field> many;
  // The indices 0 to 199 fit the byte, so all 200 fields differ and the cut to 128 comes from the
  // size limit, not from duplicate removal.
  for (int i = 0; i < 200; ++i) many.push_back(Field::of(FieldKind::Keyboard, static_cast<std::uint8_t>(i)));
  ring.update(many);
  EXPECT_EQ(ring.fields().size(), 128u);
}

}  // namespace
}  // namespace form_test

namespace form_test {
namespace {

TEST(PadTranslator, DevicesByFirstAppearanceAndAFifthPadDropped) {
  using K = RawPadEvent::Kind;
  PadTranslator t;
  auto raw = [](K k, std::string id, std::optional<PadButton> b = std::nullopt) { return RawPadEvent{k, std::move(id), b}; };
  // Of the eight raw events three come out. Other events and the press without a button only claim
  // an index, and pad-e arrives when indices 0 to 3 are taken, so its press is dropped.
  auto events = t.translate({raw(K::Other, "pad-a"),  // an axis or connection first: the pad gets index 0
                             raw(K::Pressed, "pad-b", PadButton::South), raw(K::Pressed, "pad-a", std::nullopt),
                             raw(K::Other, "pad-c"), raw(K::Other, "pad-d"), raw(K::Pressed, "pad-e", PadButton::Menu),
                             raw(K::Disconnected, "pad-b"), raw(K::Released, "pad-b", PadButton::South)});
  // pad-b stays listed after its disconnect, which is why pad-e cannot take over index 1.
  EXPECT_EQ(t.devices(), (std::vector<std::string>{"pad-a", "pad-b", "pad-c", "pad-d"}));
  EXPECT_EQ(events, (std::vector<PadEvent>{{PadEvent::Kind::Button, 1, PadButton::South, true},
                                           {PadEvent::Kind::Disconnected, 1, PadButton::Menu, false},
                                           {PadEvent::Kind::Button, 1, PadButton::South, false}}));
  // A reconnecting pad keeps its index.
  EXPECT_EQ(t.translate({raw(K::Pressed, "pad-b", PadButton::East)}),
            (std::vector<PadEvent>{{PadEvent::Kind::Button, 1, PadButton::East, true}}));
}

}  // namespace
}  // namespace form_test
