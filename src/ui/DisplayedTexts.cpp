// Texts composed outside the windows (alerts, status lines, button titles of the update flows,
// serial errors) and translated where they are shown: listed here for Qt's lupdate.

#include <QtGlobal>

namespace ombrix {

// Nothing reads this array: it exists so that lupdate finds each text together with its context.
// Each context must match the one passed where the text is translated, such as "ImageWindow" in
// the image window, or the translation is never looked up. Texts are keyed by their French source,
// so changing a text here but not where it is shown, or the reverse, loses its translation.
[[maybe_unused]] static const char* const kDisplayedTexts[][2] = {
    QT_TRANSLATE_NOOP("Alerts", "OMBRIX Monitor"),
    QT_TRANSLATE_NOOP("Alerts", "Oui"),
    QT_TRANSLATE_NOOP("Alerts", "Non"),
    QT_TRANSLATE_NOOP("Alerts", "OK"),
    QT_TRANSLATE_NOOP("Alerts", "Erreur"),
    QT_TRANSLATE_NOOP("Alerts", "Mise à jour"),
    QT_TRANSLATE_NOOP("Alerts", "Mise à jour disponible"),
    QT_TRANSLATE_NOOP("Alerts", "Mise à jour du lecteur disponible"),
    QT_TRANSLATE_NOOP("Alerts", "Mise à jour terminée"),
    QT_TRANSLATE_NOOP("Alerts", "Erreur de mise à jour"),
    QT_TRANSLATE_NOOP("Alerts", "Erreur de téléchargement"),
    QT_TRANSLATE_NOOP("Alerts", "Une mise à jour est disponible pour votre lecteur OMBRIX. Souhaitez-vous mettre à "
                                "jour votre lecteur maintenant?"),
    QT_TRANSLATE_NOOP("Alerts", "Une mise à jour est disponible, souhaitez-vous mettre à jour votre lecteur ?"),
    QT_TRANSLATE_NOOP("Alerts", "Votre lecteur OMBRIX est à jour."),
    QT_TRANSLATE_NOOP("Alerts", "Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version "
                                "inconnue."),
    QT_TRANSLATE_NOOP("Alerts", "La mise à jour a été installée avec succès. Le lecteur se reconnectera "
                                "automatiquement dans quelques secondes..."),
    QT_TRANSLATE_NOOP("Alerts", "Aucune connexion active pour installer la mise à jour"),
    QT_TRANSLATE_NOOP("Alerts", "Impossible de lire le fichier de mise à jour"),
    QT_TRANSLATE_NOOP("Alerts", "Aucune connexion active"),
    QT_TRANSLATE_NOOP("Alerts", "Mise à jour du lecteur en cours"),
    QT_TRANSLATE_NOOP("Alerts", "Mise à jour annulée"),
    QT_TRANSLATE_NOOP("Alerts", "Échec de la mise à jour"),
    QT_TRANSLATE_NOOP("Alerts", "Le lecteur n'a pas donné sa version : la mise à jour n'est pas installée."),
    QT_TRANSLATE_NOOP("Alerts", "Aucune image à envoyer"),
    QT_TRANSLATE_NOOP("Alerts", "OMBRIX Monitor est déjà en cours d'exécution"),
    QT_TRANSLATE_NOOP("Alerts", "OMBRIX Monitor ne peut pas démarrer"),
    QT_TRANSLATE_NOOP("Alerts", "Une instance de OMBRIX Monitor est déjà active. Vérifiez la barre de menu."),
    QT_TRANSLATE_NOOP("UpdateStatusView", "Rechercher les mises à jour du lecteur"),
    QT_TRANSLATE_NOOP("UpdateStatusView", "Vérification..."),
    QT_TRANSLATE_NOOP("UpdateStatusView", "Téléchargement..."),
    QT_TRANSLATE_NOOP("UpdateStatusView", "Installation..."),
    QT_TRANSLATE_NOOP("SettingsViewController", "État: Détection en cours..."),
    QT_TRANSLATE_NOOP("SettingsViewController", "Téléchargement de la mise à jour..."),
    QT_TRANSLATE_NOOP("SettingsViewController", "Téléchargement terminé, installation en cours..."),
    QT_TRANSLATE_NOOP("SettingsViewController", "Préparation de l'installation..."),
    QT_TRANSLATE_NOOP("SettingsViewController", "Installation terminée, reconnexion..."),
    QT_TRANSLATE_NOOP("SettingsViewController", "Erreur lors du téléchargement"),
    QT_TRANSLATE_NOOP("SettingsViewController", "Erreur: Fichier de mise à jour non lisible"),
    QT_TRANSLATE_NOOP("SerialError", "Échec de connexion au port série"),
    QT_TRANSLATE_NOOP("SerialError", "Échec de configuration du port série"),
    QT_TRANSLATE_NOOP("SerialError", "Échec de lecture du port série"),
    QT_TRANSLATE_NOOP("SerialError", "Échec d'écriture vers le port série"),
    QT_TRANSLATE_NOOP("SerialError", "Aucun port série disponible"),
    QT_TRANSLATE_NOOP("SerialError", "Aucun dispositif OMBRIX trouvé"),
    QT_TRANSLATE_NOOP("ImageWindow", "OMBRIX Monitor - Image"),
};

} // namespace ombrix
