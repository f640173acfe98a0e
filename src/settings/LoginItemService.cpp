/*
 * Registers, inspects and removes an XDG autostart desktop entry that starts a given program at
 * login. entryPath builds the file location from configHome. registerLoginItem writes the text
 * from desktopEntryText through writeFileAtomically, setEnabledLegacy writes the same text in
 * place, and unregisterLoginItem unlinks the file. status reads the entry back with
 * readRegularFile and parses only the [Desktop Entry] group. It then recovers the program from
 * Exec with programFromExec, which undoes the quoting and escaping that execForProgram applies,
 * and compares that program's canonical path with programPath_.
 */
#include "LoginItemService.h"

#include "core/Files.h"
#include "core/UniqueFd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

const QString kEntryFileName = QStringLiteral("ombrix-monitor.desktop");
const QString kErrorDomain = QStringLiteral("POSIX");

// Builds a description such as "Cannot write <path>: <system message>" and keeps errno as the
// code, so LoginItemError::text can show it under the POSIX domain.
LoginItemError posixError(const QString& what, const QString& path, int code)
{
    return LoginItemError{QStringLiteral("%1 %2: %3").arg(what, path, systemErrorText(code)), kErrorDomain, code};
}

// Reads at most limit bytes of a file that the user may have linked elsewhere, without ever
// blocking on a named pipe or a device put in its place.
std::optional<QByteArray> readRegularFile(const QString& path, qsizetype limit)
{
    UniqueFd fd;
    // A nonzero result means the open failed, so the caller gets nullopt rather than an empty
    // array.
    if (openRegularFileForReading(path, fd))
        return std::nullopt;
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() < limit) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of being reported as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // End of file ends the loop; an empty file gives an empty array, and status then finds no
        // group and reports notFound.
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

QString thisProgram()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    // Without a QCoreApplication, applicationFilePath cannot be asked, so the running executable
    // is taken from the Linux /proc/self/exe link.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString configHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // As the XDG base directory rules require, an empty or relative XDG_CONFIG_HOME is ignored and
    // ~/.config is used instead.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

// Undoes the escapes of a desktop entry string value (\s \n \t \r \\).
QString unescapeValue(const QString& raw)
{
    QString out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        // A lone trailing backslash has no character after it and is kept as is; an unknown escape
        // such as \x keeps both characters.
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            const QChar n = raw.at(++i);
            switch (n.unicode()) {
            case 's': out += QLatin1Char(' '); break;
            case 'n': out += QLatin1Char('\n'); break;
            case 't': out += QLatin1Char('\t'); break;
            case 'r': out += QLatin1Char('\r'); break;
            case '\\': out += QLatin1Char('\\'); break;
            default: out += c; out += n; break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Escapes a desktop entry string value, so that any path reads back as written.
QString escapeValue(const QString& value)
{
    QString escaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case '\\': escaped += QStringLiteral("\\\\"); break;
        case '\n': escaped += QStringLiteral("\\n"); break;
        case '\t': escaped += QStringLiteral("\\t"); break;
        case '\r': escaped += QStringLiteral("\\r"); break;
        // A leading space is written as \s so that a reader that trims the value keeps it; other
        // spaces stay literal.
        case ' ': escaped += i == 0 ? QStringLiteral("\\s") : QStringLiteral(" "); break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// Key/value pairs of the [Desktop Entry] group (localised keys are left out).
struct DesktopEntry {
    // Becomes true once any [Desktop Entry] header is seen, even if other groups follow it.
    bool valid = false;
    QString exec;
    bool hidden = false;
    bool autostartDisabled = false;
};

// Lines are trimmed, and blank lines and # comments are skipped; a later duplicate key overwrites
// the earlier one.
DesktopEntry parseDesktopEntry(const QByteArray& bytes)
{
    DesktopEntry entry;
    bool inMainGroup = false;
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // A repeated [Desktop Entry] header resumes the main group, and any other header
            // leaves it.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            entry.valid = entry.valid || inMainGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inMainGroup || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // Only the exact values true for Hidden and false for the autostart key set the flags, so
        // True or 0 leave them off.
        if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("Hidden"))
            entry.hidden = value == QLatin1String("true");
        else if (key == QLatin1String("X-GNOME-Autostart-enabled"))
            entry.autostartDisabled = value == QLatin1String("false");
    }
    return entry;
}

QString canonicalOrSelf(const QString& path)
{
    // canonicalFilePath is empty for a file that does not exist, so the raw path is compared
    // instead.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

QString describeLoginItemStatus(LoginItemStatus status)
{
    switch (status) {
    case LoginItemStatus::notRegistered: return QStringLiteral("notRegistered (0)");
    case LoginItemStatus::enabled: return QStringLiteral("enabled (1)");
    case LoginItemStatus::requiresApproval: return QStringLiteral("requiresApproval (2)");
    case LoginItemStatus::notFound: return QStringLiteral("notFound (3)");
    }
    // Reached only for a value outside the four enumerators.
    return QStringLiteral("unknown");
}

QString LoginItemError::text() const
{
    // For example "Cannot remove /x: <message> (POSIX error 13)".
    return QStringLiteral("%1 (%2 error %3)").arg(description, domain).arg(code);
}

// An empty path is resolved once, here, to the running program; later calls never re-resolve it.
LoginItemService::LoginItemService(QString programPath)
    : programPath_(programPath.isEmpty() ? thisProgram() : std::move(programPath))
{
}

QString LoginItemService::entryPath() const
{
    return configHome() + QStringLiteral("/autostart/") + kEntryFileName;
}

LoginItemStatus LoginItemService::status() const
{
    const QString path = entryPath();
    const QFileInfo info(path);
    // A dangling symbolic link is not treated as absent: it goes on to be read, and failing that
    // it gives notFound.
    if (!info.exists() && !info.isSymLink())
        return LoginItemStatus::notRegistered;
    // A file that cannot be opened as a regular file or read gives notFound, not notRegistered.
    const std::optional<QByteArray> bytes = readRegularFile(path, 1 << 20);
    if (!bytes)
        return LoginItemStatus::notFound;
    const DesktopEntry entry = parseDesktopEntry(*bytes);
    if (!entry.valid)
        return LoginItemStatus::notFound;
    // A disabled entry reports requiresApproval before its program is even checked.
    if (entry.hidden || entry.autostartDisabled)
        return LoginItemStatus::requiresApproval;
    QString program = programFromExec(entry.exec);
    // A bare command name is looked up on PATH, as a launcher would do it; a name not found there
    // becomes empty.
    if (!program.isEmpty() && !program.contains(QLatin1Char('/')))
        program = QStandardPaths::findExecutable(program);
    if (program.isEmpty())
        return LoginItemStatus::notFound;
    const QFileInfo target(program);
    if (!target.isFile() || !target.isExecutable())
        return LoginItemStatus::notFound;
    // Both sides are canonicalised, so a link to this program or a path containing .. still counts
    // as enabled.
    if (canonicalOrSelf(program) != canonicalOrSelf(programPath_))
        return LoginItemStatus::notFound;
    return LoginItemStatus::enabled;
}

std::optional<LoginItemError> LoginItemService::registerLoginItem() const
{
    const QString path = entryPath();
    const QString folder = QFileInfo(path).path();
    // makePath and writeFileAtomically return a FileError that tests true on failure; its code
    // becomes the LoginItemError code.
    if (const FileError error = makePath(folder, 0755))
        return posixError(QStringLiteral("Cannot create the folder"), folder, error.code);
    if (const FileError error = writeFileAtomically(path, desktopEntryText(programPath_).toUtf8(), 0644))
        return posixError(QStringLiteral("Cannot write"), path, error.code);
    return std::nullopt;
}

std::optional<LoginItemError> LoginItemService::unregisterLoginItem() const
{
    const QString path = entryPath();
    // A missing entry counts as success, so unregistering twice is not an error.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return posixError(QStringLiteral("Cannot remove"), path, errno);
    return std::nullopt;
}

bool LoginItemService::setEnabledLegacy(bool enabled) const
{
    const QString path = entryPath();
    // Disabling mirrors unregisterLoginItem but drops the error detail.
    if (!enabled)
        return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
    if (makePath(QFileInfo(path).path(), 0755))
        return false;
    // In place, for a folder where no new file can be made; but never through a link (it could
    // lead to any file of the user's) and never into a pipe or a device.
    UniqueFd fd;
    if (openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, fd))
        return false;
    // O_TRUNC lets a shorter text replace a longer one; success needs every byte written and fsync
    // to succeed.
    return !writeAll(fd.get(), desktopEntryText(programPath_).toUtf8()) && ::fsync(fd.get()) == 0;
}

QString LoginItemService::desktopEntryText(const QString& program)
{
    // Exec gets the quoted form from execForProgram, while TryExec gets the plain escaped path, so
    // a launcher can skip the entry when the program is gone.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.0\n"
                          "Name=OMBRIX Monitor\n"
                          "Comment=Compagnon du lecteur OMBRIX\n"
                          "Exec=%1\n"
                          "TryExec=%2\n"
                          "Icon=ombrix-monitor\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execForProgram(program), escapeValue(program));
}

// For example, for the program /opt/a b/run%, execForProgram writes "/opt/a b/run%%". Here the
// quotes are stripped and %% becomes %, giving the path back. An unquoted value ends at its first
// whitespace, so trailing arguments such as %U are dropped.
QString LoginItemService::programFromExec(const QString& exec)
{
    const QString value = unescapeValue(exec).trimmed();
    QString argument;
    // Inside quotes, a backslash takes the next character literally and the first unescaped quote
    // ends the argument; a missing closing quote takes the rest of the value.
    if (value.startsWith(QLatin1Char('"'))) {
        for (qsizetype i = 1; i < value.size(); ++i) {
            const QChar c = value.at(i);
            if (c == QLatin1Char('\\') && i + 1 < value.size())
                argument += value.at(++i);
            else if (c == QLatin1Char('"'))
                break;
            else
                argument += c;
        }
    } else {
        for (const QChar c : value) {
            if (c.isSpace())
                break;
            argument += c;
        }
    }
    // This runs after unquoting, so a doubled %% becomes one %, while single field codes such as
    // %f stay as written.
    return argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

// Two layers are applied. First come the Exec quoting rules: a backslash before " ` $ and \, and %
// doubled. Then comes the string-value escaping, which doubles each backslash again. For example,
// a"b becomes "a\"b" and then "a\\"b".
QString LoginItemService::execForProgram(const QString& program)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    QString escaped;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': escaped += QStringLiteral("\\\\"); break;
        case '\n': escaped += QStringLiteral("\\n"); break;
        case '\t': escaped += QStringLiteral("\\t"); break;
        case '\r': escaped += QStringLiteral("\\r"); break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

} // namespace ombrix
