/*
 * Turns scan text into a key plan and hands it to a queue that plays it on the keyboard output.
 * Typing becomes one OutputJob with key actions for each character and a pause after each; pasting
 * becomes a clipboard set followed by the Control-V chord. Control characters follow the
 * ControlCharacterPolicy read from the configuration on every call, and the output's accessibility
 * check gates both typing and the chord.
 */
#include "input/KeyboardSimulator.h"

#include "input/ControlCharacterPolicy.h"

#include "core/Console.h"
#include "core/Text.h"
#include "settings/ConfigurationManager.h"

namespace ombrix {

namespace {

void press(Key key, KeyPlan& plan)
{
    plan.push_back(KeyAction::keyDown(key));
    plan.push_back(KeyAction::keyUp(key));
}

void pauseIfAny(double delay, KeyPlan& plan)
{
    if (delay > 0)
        plan.push_back(KeyAction::pause(delay));
}

} // namespace

ControlCharacterPolicy KeyboardSimulator::controlCharacterPolicy() const
{
    const QString setting = configurationManager_->controlCharacters();
    // An unreadable setting is reported on the console and falls back to the default policy, drop
    // mode.
    if (const auto policy = ControlCharacterPolicy::parse(setting))
        return *policy;
    consoleLine(QStringLiteral("⚠️ Setting \"ControlCharacters\" holds %1, which is none of drop, keystroke or text:...: "
                               "control characters are dropped")
                    .arg(debugLiteral(setting)));
    return {};
}

KeyboardSimulator::KeyboardSimulator(double typingSpeed, std::unique_ptr<ConfigurationManager> configuration,
                                     QString permissionKey, KeyboardOutput& output, MainLoop& loop)
    : keyboardSpeed_(static_cast<int>(typingSpeed)),
      configurationManager_(std::move(configuration)),
      hasRequestedPermissionsKey_(std::move(permissionKey)),
      output_(output),
      queue_(loop, output)
{
    // Runs in the body, after every member is initialised.
    requestAccessibilityPermissionsIfNeeded();
}

KeyboardSimulator::~KeyboardSimulator() = default;

int KeyboardSimulator::droppedWhenTyped(const QString& text) const
{
    const auto policy = ControlCharacterPolicy::parse(configurationManager_->controlCharacters());
    // Unlike controlCharacterPolicy(), this falls back to drop mode without a console line.
    return policy.value_or(ControlCharacterPolicy{}).droppedWhenTyped(text);
}

bool KeyboardSimulator::isAccessibilityEnabled() const
{
    return output_.isTrusted();
}

void KeyboardSimulator::requestAccessibilityPermissionsIfNeeded()
{
    if (output_.isTrusted()) {
        consoleLine(QStringLiteral("✅ Autorisations d'accessibilité déjà accordées"));
        configurationManager_->setBoolValue(hasRequestedPermissionsKey_, true);
        return;
    }
    // The flag under hasRequestedPermissionsKey_ makes the request appear once. It is set both
    // when access is already granted and when the request is first shown, so later launches
    // without access only print the waiting line.
    if (configurationManager_->boolValue(hasRequestedPermissionsKey_)) {
        consoleLine(QStringLiteral(
            "ℹ️ Autorisations déjà demandées - En attente que l'utilisateur accorde les droits et relance"));
        return;
    }
    // X11 has no permission dialog to open: the console lines are the whole prompt.
    consoleLine(QStringLiteral("⚠️ Autorisations d'accessibilité requises"));
    configurationManager_->setBoolValue(hasRequestedPermissionsKey_, true);
    consoleLine(QStringLiteral("ℹ️ Veuillez accorder les droits dans Préférences Système puis relancer l'application"));
}

void KeyboardSimulator::simulateKeyboardInput(const QString& text, bool sendCR, bool sendLF)
{
    if (!output_.isTrusted()) {
        consoleLine(QStringLiteral("⚠️ Autorisations d'accessibilité non accordées - simulation annulée"));
        return;
    }
    const int speed = configurationManager_->keyboardSpeed();
    // The speed is divided by 1000 for the pause, so 5 gives 0.005 after each character. 0 becomes
    // 1, and a negative setting gives no pause at all.
    keyboardSpeed_ = speed == 0 ? 1 : speed;
    const double delay = keyboardSpeed_ / 1000.0;
    const ControlCharacterPolicy policy = controlCharacterPolicy();

    QStringList characters = graphemes(text);
    if (sendCR)
        characters.append(QStringLiteral("\r"));
    if (sendLF)
        characters.append(QStringLiteral("\n"));
    OutputJob job;
    for (const QString& character : characters) {
        // Each character records where its text starts and, once its keys are planned, where its
        // keys end, so the queue can tie plan positions back to text; the pause falls outside that
        // range.
        job.characters.push_back({job.text.size(), 0});
        job.text += character;
        // Text mode replaces every governed character, Backspace and Escape included, and
        // keystroke mode chords the other governed ones. Everything else, including governed
        // characters in drop mode, goes to simulateCharacter.
        if (ControlCharacterPolicy::governs(character) && policy.mode == ControlCharacterPolicy::Mode::text) {
            for (const QString& part : graphemes(policy.replacement))
                simulateCharacter(part, job.plan);
        } else if (ControlCharacterPolicy::governs(character) && !ControlCharacterPolicy::hasOwnKey(character) &&
                   policy.mode == ControlCharacterPolicy::Mode::keystroke) {
            simulateControlChord(character.at(0).unicode(), job.plan);
        } else {
            simulateCharacter(character, job.plan);
        }
        job.characters.back().keysEnd = job.plan.size();
        pauseIfAny(delay, job.plan);
    }
    queue_.enqueue(std::move(job));
}

void KeyboardSimulator::simulateCharacter(const QString& character, KeyPlan& plan) const
{
    // A CR LF pair inside the text is one character and one line break: one Return.
    if (character == u"\r" || character == u"\n" || character == u"\r\n")
        return press(Key::Return, plan);
    if (character == u"\t")
        return press(Key::Tab, plan);
    if (character == QString(QChar(0x08)))
        return press(Key::Delete, plan);
    if (character == QString(QChar(0x1b)))
        return press(Key::Escape, plan);

    const QList<uint> scalars = character.toUcs4();
    // Any other character whose first scalar is 31 or less gets no keys; this is where drop mode
    // drops governed characters.
    if (scalars.isEmpty() || scalars.first() <= 31)
        return;
    // Every scalar of the character, so that combining marks and emoji sequences arrive whole.
    for (uint scalar : scalars)
        simulateUnicodeCharacter(static_cast<char32_t>(scalar), plan);
}

void KeyboardSimulator::simulateControlChord(char32_t control, KeyPlan& plan) const
{
    // Command is the Control key here: the chord a terminal or a GS1-aware field reads as the character.
    plan.push_back(KeyAction::keyDown(Key::Command));
    simulateUnicodeCharacter(ControlCharacterPolicy::chordKey(control), plan);
    plan.push_back(KeyAction::keyUp(Key::Command));
}

void KeyboardSimulator::simulateUnicodeCharacter(char32_t scalar, KeyPlan& plan) const
{
    plan.push_back(KeyAction::unicodeDown(scalar));
    plan.push_back(KeyAction::unicodeUp(scalar));
}

void KeyboardSimulator::copyToClipboardAndPaste(const QString& text, bool sendCR, bool sendLF)
{
    QString content = controlCharacterPolicy().pastedText(text);
    if (sendCR)
        content += u'\r';
    if (sendLF)
        content += u'\n';
    // The whole content is one character of the job, spanning every key of the plan from the
    // clipboard set on. Without accessibility, simulateCommandV adds nothing and the plan only
    // sets the clipboard.
    OutputJob job{.plan = {KeyAction::setClipboard(content)}, .text = content, .paste = true, .characters = {}};
    simulateCommandV(job.plan);
    job.characters.push_back({0, job.plan.size()});
    queue_.enqueue(std::move(job));
}

void KeyboardSimulator::simulateCommandV(KeyPlan& plan) const
{
    if (!output_.isTrusted()) {
        consoleLine(QStringLiteral("⚠️ Autorisations d'accessibilité non accordées - Cmd+V annulé"));
        return;
    }
    plan.push_back(KeyAction::keyDown(Key::Command));
    plan.push_back(KeyAction::keyDown(Key::V));
    plan.push_back(KeyAction::keyUp(Key::V));
    plan.push_back(KeyAction::keyUp(Key::Command));
}

} // namespace ombrix
