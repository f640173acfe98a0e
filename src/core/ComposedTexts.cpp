// Texts composed in French away from the windows (update service, network, image module, lock
// file) and put into the interface's language where they are shown. A composed text is recognised
// by its pattern; its values are translated in turn when they are known texts themselves (a
// network failure inside a download error), and kept as they are otherwise (paths, codes).

#include "core/Translation.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace ombrix {

namespace {

// The shared context that kComposed and kFixed are registered under; it must equal the "Texts"
// literal in their QT_TRANSLATE_NOOP markers, or the lookups below would find no translation.
constexpr const char* kContext = "Texts";

// Patterns first, most specific before the general ones they would also match.
const char* const kComposed[] = {
    QT_TRANSLATE_NOOP("Texts", "Erreur lors de la sauvegarde: impossible de créer le dossier %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur lors de la sauvegarde: %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur de connexion: %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur de téléchargement: %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur de réseau: %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur serveur: %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur HTTP: %1"),
    QT_TRANSLATE_NOOP("Texts", "Erreur de parsing JSON: %1"),
    QT_TRANSLATE_NOOP("Texts", "Adresse refusée, seules les adresses https sont acceptées: %1"),
    QT_TRANSLATE_NOOP("Texts", "Installation: %1%"),
    QT_TRANSLATE_NOOP("Texts", "Erreur d'envoi à l'offset %1"),
    QT_TRANSLATE_NOOP("Texts", "L'installation de la mise à jour du lecteur S/N %1 a échoué à l'octet %2 sur %3. "
                               "Le lecteur est resté en mode mise à jour : rebranchez-le, la mise à jour vous sera "
                               "proposée de nouveau."),
    QT_TRANSLATE_NOOP("Texts", "La mise à jour a été proposée pour le lecteur S/N %1 (version %2), mais le lecteur "
                               "connecté est le S/N %3 (version %4). Rien n'a été envoyé au lecteur."),
    QT_TRANSLATE_NOOP("Texts", "La mise à jour a été proposée pour le lecteur S/N %1 (version %2), mais le lecteur "
                               "connecté ne répond pas. Rien n'a été envoyé au lecteur."),
    QT_TRANSLATE_NOOP("Texts", "Erreur: le module externe n'a pas terminé en %1 s"),
    QT_TRANSLATE_NOOP("Texts", "Erreur: le dossier %1 n'est pas utilisable"),
    QT_TRANSLATE_NOOP("Texts", "Le fichier de verrou %1 n'est pas un fichier ordinaire (tube nommé, périphérique, "
                               "dossier ou lien). Supprimez-le, puis relancez OMBRIX Monitor."),
    QT_TRANSLATE_NOOP("Texts", "Le fichier de verrou %1 a été laissé par une instance arrêtée (PID %2) de "
                               "l'utilisateur %3, et vous ne pouvez pas le supprimer (%4). Demandez à cet "
                               "utilisateur ou à un administrateur de le supprimer, puis relancez OMBRIX Monitor."),
    QT_TRANSLATE_NOOP("Texts", "Le fichier de verrou %1 ne peut pas être créé (%2). Relancez OMBRIX Monitor une "
                               "fois le problème corrigé."),
    QT_TRANSLATE_NOOP("Texts", "🧭 Aucune zone de notification sur ce bureau. Pour avoir l'icône OMBRIX Monitor, %1 ; "
                               "elle y apparaîtra d'elle-même."),
};

// Fixed texts of the same places (and the values the patterns above carry).
[[maybe_unused]] const char* const kFixed[] = {
    QT_TRANSLATE_NOOP("Texts", "l'adresse du serveur est refusée (seules les adresses https sont acceptées)."),
    QT_TRANSLATE_NOOP("Texts", "le certificat du serveur a été refusé."),
    QT_TRANSLATE_NOOP("Texts", "le serveur est injoignable."),
    QT_TRANSLATE_NOOP("Texts", "le serveur n'a pas répondu à temps."),
    QT_TRANSLATE_NOOP("Texts", "une redirection du serveur a été refusée."),
    QT_TRANSLATE_NOOP("Texts", "la réponse du serveur dépasse la taille permise."),
    QT_TRANSLATE_NOOP("Texts", "la réponse du serveur est incomplète."),
    QT_TRANSLATE_NOOP("Texts", "la réponse du serveur est invalide."),
    QT_TRANSLATE_NOOP("Texts", "le fichier reçu n'a pas pu être enregistré."),
    QT_TRANSLATE_NOOP("Texts", "La requête a expiré."),
    QT_TRANSLATE_NOOP("Texts", "fichier vide"),
    QT_TRANSLATE_NOOP("Texts", "Réponse invalide du serveur"),
    QT_TRANSLATE_NOOP("Texts", "Réponse invalide du serveur: code_erreur n'est pas un nombre entier"),
    QT_TRANSLATE_NOOP("Texts", "Données invalides reçues"),
    QT_TRANSLATE_NOOP("Texts", "Erreur de parsing JSON"),
    QT_TRANSLATE_NOOP("Texts", "Aucune mise à jour disponible"),
    QT_TRANSLATE_NOOP("Texts", "URL invalide pour le téléchargement"),
    QT_TRANSLATE_NOOP("Texts", "Erreur lors de la sauvegarde: aucun dossier Documents"),
    QT_TRANSLATE_NOOP("Texts", "Vérification du lecteur..."),
    QT_TRANSLATE_NOOP("Texts", "Mise à jour annulée : lecteur différent"),
    QT_TRANSLATE_NOOP("Texts", "Une mise à jour du lecteur est en cours d'installation. Si vous quittez maintenant, "
                               "le lecteur restera en mode mise à jour. Voulez-vous vraiment quitter ?"),
    QT_TRANSLATE_NOOP("Texts", "Image envoyée avec succès!"),
    QT_TRANSLATE_NOOP("Texts", "Erreur: le module externe n'a laissé aucune image"),
    QT_TRANSLATE_NOOP("Texts", "Erreur: le fichier de l'image du module externe est trop grand"),
    QT_TRANSLATE_NOOP("Texts", "Erreur: Impossible de charger l'image"),
    QT_TRANSLATE_NOOP("Texts", "Téléchargement de l'image annulé"),
    QT_TRANSLATE_NOOP("Texts", "activez l'extension AppIndicator de GNOME Shell (paquet "
                               "gnome-shell-extension-appindicator)"),
    QT_TRANSLATE_NOOP("Texts", "ajoutez le composant « Zone de notification » au tableau de bord de Plasma"),
    QT_TRANSLATE_NOOP("Texts", "lancez une barre avec zone de notification : swaybar avec « tray_output », "
                               "ou waybar avec son module « tray »"),
    QT_TRANSLATE_NOOP("Texts", "lancez une barre avec zone de notification, comme waybar avec son module « tray »"),
    QT_TRANSLATE_NOOP("Texts", "ajoutez à votre bureau une barre avec zone de notification"),
    QT_TRANSLATE_NOOP("Texts", "lancez un programme de zone de notification, comme stalonetray ou trayer"),
    QT_TRANSLATE_NOOP("Texts", "ajoutez une zone de notification à votre bureau"),
};

// One composed text ready for matching: the untouched French source, which is the translation key;
// the anchored expression built from it; and, for each capture group in order, the %N it stands
// for.
struct Pattern {
    const char* source;
    QRegularExpression expression;
    std::vector<int> numbers; // the %N of each captured value, in order
};

const std::vector<Pattern>& patterns()
{
    // Built once, on first use, as a function-local static, keeping kComposed's order so the more
    // specific patterns are tried first. Each text is cut at its %N markers: the literal pieces
    // are escaped and each marker becomes a lazy group. Example: "Erreur serveur: %1" gives
    // ^Erreur serveur: (.*?)$ with numbers {1}.
    static const std::vector<Pattern> all = [] {
        // Only one digit is read after %, so the markers are %1 to %9; filled reads markers the
        // same way.
        static const QRegularExpression marker(QStringLiteral("%(\\d)"));
        std::vector<Pattern> list;
        for (const char* source : kComposed) {
            const QString text = QString::fromUtf8(source);
            QString expression = QStringLiteral("^");
            std::vector<int> numbers;
            qsizetype at = 0;
            for (auto it = marker.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                expression += QRegularExpression::escape(text.mid(at, match.capturedStart() - at));
                // The groups are lazy and the expression is anchored at both ends, so with several
                // markers each value stops at the first point where the rest of the text still
                // matches. DotMatchesEverythingOption lets a value span line breaks.
                expression += QStringLiteral("(.*?)");
                numbers.push_back(match.captured(1).toInt());
                at = match.capturedEnd();
            }
            // The text after the last marker is matched literally, such as the trailing "%" of
            // "Installation: %1%".
            expression += QRegularExpression::escape(text.mid(at)) + QStringLiteral("$");
            list.push_back({source,
                            QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption
                                                               | QRegularExpression::UseUnicodePropertiesOption),
                            std::move(numbers)});
        }
        return list;
    }();
    return all;
}

// The translated pattern with each %N replaced by its value in one pass (a value holding "%2"
// stays as it is).
QString filled(const QString& pattern, const std::vector<int>& numbers, const QStringList& values)
{
    // Walks the translated pattern once, copying characters. A % followed by a digit found in
    // numbers is replaced by the value at the same position, and the inserted values are never
    // scanned again. Example: numbers {1, 2}, translation "%2 at %1" and values {"a", "b"} give "b
    // at a". A digit not in numbers, or a % before a non-digit, is copied as it stands.
    QString result;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('%') && i + 1 < pattern.size() && pattern.at(i + 1).isDigit()) {
            const int number = pattern.at(i + 1).digitValue();
            const auto found = std::find(numbers.begin(), numbers.end(), number);
            if (found != numbers.end()) {
                result += values.at(found - numbers.begin());
                ++i;
                continue;
            }
        }
        result += pattern.at(i);
    }
    return result;
}

} // namespace

// The steps run in order: the caller's context, then the shared context, then the composed
// patterns. QCoreApplication::translate returns its source unchanged when it has no translation,
// and that is how each step tells a hit from a miss.
QString translatedText(const char* context, const QString& text)
{
    // Empty text comes back at once, so it never reaches the translation lookups.
    if (text.isEmpty())
        return text;
    const QByteArray source = text.toUtf8();
    const QString own = QCoreApplication::translate(context, source.constData());
    if (own != text)
        return own;
    const QString shared = QCoreApplication::translate(kContext, source.constData());
    if (shared != text)
        return shared;
    // The first matching pattern wins. "Erreur lors de la sauvegarde: impossible de créer le
    // dossier /x" therefore takes the folder pattern with the value "/x", not the general pattern
    // with the whole tail as its value.
    for (const Pattern& pattern : patterns()) {
        const QRegularExpressionMatch match = pattern.expression.match(text);
        if (!match.hasMatch())
            continue;
        const QString translated = QCoreApplication::translate(kContext, pattern.source);
        if (translated == QString::fromUtf8(pattern.source))
            return text; // no translation installed: the French text as composed
        QStringList values;
        // Each captured value goes through the same rules again. A known fixed text such as "le
        // serveur est injoignable." inside "Erreur de réseau: %1" is translated, while a path or a
        // code misses every step and comes back unchanged. Every pattern holds fixed words, so a
        // value is always shorter than its text and the recursion ends.
        for (int i = 1; i <= match.lastCapturedIndex(); ++i)
            values << translatedText(context, match.captured(i));
        return filled(translated, pattern.numbers, values);
    }
    // A text that matches no pattern is returned as given.
    return text;
}

} // namespace ombrix
