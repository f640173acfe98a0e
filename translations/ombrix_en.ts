<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="fr">
<context>
    <name>Alerts</name>
    <message>
        <source>OMBRIX Monitor</source>
        <translation>OMBRIX Monitor</translation>
    </message>
    <message>
        <source>Oui</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>Non</source>
        <translation>No</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Erreur</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Mise à jour</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Mise à jour disponible</source>
        <translation>Update available</translation>
    </message>
    <message>
        <source>Mise à jour du lecteur disponible</source>
        <translation>Reader update available</translation>
    </message>
    <message>
        <source>Mise à jour terminée</source>
        <translation>Update complete</translation>
    </message>
    <message>
        <source>Erreur de mise à jour</source>
        <translation>Update error</translation>
    </message>
    <message>
        <source>Erreur de téléchargement</source>
        <translation>Download error</translation>
    </message>
    <message>
        <source>Une mise à jour est disponible pour votre lecteur OMBRIX. Souhaitez-vous mettre à jour votre lecteur maintenant?</source>
        <translation>An update is available for your OMBRIX reader. Do you want to update your reader now?</translation>
    </message>
    <message>
        <source>Une mise à jour est disponible, souhaitez-vous mettre à jour votre lecteur ?</source>
        <translation>An update is available. Do you want to update your reader?</translation>
    </message>
    <message>
        <source>Votre lecteur OMBRIX est à jour.</source>
        <translation>Your OMBRIX reader is up to date.</translation>
    </message>
    <message>
        <source>Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version inconnue.</source>
        <translation>Cannot check for updates. No device is connected or its version is unknown.</translation>
    </message>
    <message>
        <source>La mise à jour a été installée avec succès. Le lecteur se reconnectera automatiquement dans quelques secondes...</source>
        <translation>The update was installed. The reader will reconnect by itself in a few seconds...</translation>
    </message>
    <message>
        <source>Aucune connexion active pour installer la mise à jour</source>
        <translation>No active connection to install the update</translation>
    </message>
    <message>
        <source>Impossible de lire le fichier de mise à jour</source>
        <translation>Cannot read the update file</translation>
    </message>
    <message>
        <source>Aucune connexion active</source>
        <translation>No active connection</translation>
    </message>
    <message>
        <source>Aucune image à envoyer</source>
        <translation>No picture to send</translation>
    </message>
    <message>
        <source>OMBRIX Monitor est déjà en cours d&apos;exécution</source>
        <translation>OMBRIX Monitor is already running</translation>
    </message>
    <message>
        <source>OMBRIX Monitor ne peut pas démarrer</source>
        <translation>OMBRIX Monitor cannot start</translation>
    </message>
    <message>
        <source>Une instance de OMBRIX Monitor est déjà active. Vérifiez la barre de menu.</source>
        <translation>OMBRIX Monitor is already running. Look for it in the system tray.</translation>
    </message>
    <message>
        <source>Mise à jour du lecteur en cours</source>
        <translation>Reader update in progress</translation>
    </message>
    <message>
        <source>Mise à jour annulée</source>
        <translation>Update cancelled</translation>
    </message>
    <message>
        <source>Échec de la mise à jour</source>
        <translation>Update failed</translation>
    </message>
    <message>
        <source>Le lecteur n&apos;a pas donné sa version : la mise à jour n&apos;est pas installée.</source>
        <translation>The reader did not give its version: the update is not installed.</translation>
    </message>
</context>
<context>
    <name>ImageWindow</name>
    <message>
        <source>OMBRIX Monitor - Image</source>
        <translation>OMBRIX Monitor - Image</translation>
    </message>
    <message>
        <source>Téléchargement de l&apos;image...</source>
        <translation>Downloading the picture...</translation>
    </message>
    <message>
        <source>Envoyer à Tavelle</source>
        <translation>Send to Tavelle</translation>
    </message>
    <message>
        <source>Annuler</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Non disponible</source>
        <translation>Not available</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>Version: %1</translation>
    </message>
    <message>
        <source>S/N: %1</source>
        <translation>S/N: %1</translation>
    </message>
    <message>
        <source>Téléchargement de l&apos;image... %1% (%2 bytes)</source>
        <translation>Downloading the picture... %1% (%2 bytes)</translation>
    </message>
    <message>
        <source>Image incomplète : %1 octets reçus sur %2 (la fin est complétée)</source>
        <translation>Incomplete picture: %1 of %2 bytes received (the end is filled in)</translation>
    </message>
    <message>
        <source>Image téléchargée avec succès (%1 bytes)</source>
        <translation>Picture downloaded (%1 bytes)</translation>
    </message>
    <message>
        <source>Image téléchargée avec le module externe</source>
        <translation>Picture downloaded with the external module</translation>
    </message>
    <message>
        <source>Envoi en cours...</source>
        <translation>Sending...</translation>
    </message>
    <message>
        <source>Image envoyée avec succès!</source>
        <translation>Picture sent!</translation>
    </message>
    <message>
        <source>Erreur lors de l&apos;envoi</source>
        <translation>Sending failed</translation>
    </message>
</context>
<context>
    <name>MenuBarController</name>
    <message>
        <source>Désactiver</source>
        <translation>Switch off</translation>
    </message>
    <message>
        <source>Afficher</source>
        <translation>Show</translation>
    </message>
    <message>
        <source>Vérifier les mises à jour...</source>
        <translation>Check for updates...</translation>
    </message>
    <message>
        <source>Quitter</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Activer</source>
        <translation>Switch on</translation>
    </message>
    <message>
        <source>OMBRIX Monitor - Désactivé</source>
        <translation>OMBRIX Monitor - Switched off</translation>
    </message>
    <message>
        <source>OMBRIX Monitor - Connecté à %1</source>
        <translation>OMBRIX Monitor - Connected to %1</translation>
    </message>
    <message>
        <source>OMBRIX Monitor - Détection en cours...</source>
        <translation>OMBRIX Monitor - Searching for the reader...</translation>
    </message>
    <message>
        <source>OMBRIX Monitor - Déconnecté</source>
        <translation>OMBRIX Monitor - Disconnected</translation>
    </message>
</context>
<context>
    <name>Notifications</name>
    <message>
        <source>Device connected on port %1</source>
        <translation>Device connected on port %1</translation>
    </message>
    <message>
        <source>Device disconnected</source>
        <translation>Device disconnected</translation>
    </message>
</context>
<context>
    <name>SerialError</name>
    <message>
        <source>Échec de connexion au port série</source>
        <translation>Cannot connect to the serial port</translation>
    </message>
    <message>
        <source>Échec de configuration du port série</source>
        <translation>Cannot configure the serial port</translation>
    </message>
    <message>
        <source>Échec de lecture du port série</source>
        <translation>Cannot read the serial port</translation>
    </message>
    <message>
        <source>Échec d&apos;écriture vers le port série</source>
        <translation>Cannot write to the serial port</translation>
    </message>
    <message>
        <source>Aucun port série disponible</source>
        <translation>No serial port available</translation>
    </message>
    <message>
        <source>Aucun dispositif OMBRIX trouvé</source>
        <translation>No OMBRIX device found</translation>
    </message>
</context>
<context>
    <name>SettingsViewController</name>
    <message>
        <source>État: Détection en cours...</source>
        <translation>Status: Searching for the reader...</translation>
    </message>
    <message>
        <source>Téléchargement de la mise à jour...</source>
        <translation>Downloading the update...</translation>
    </message>
    <message>
        <source>Téléchargement terminé, installation en cours...</source>
        <translation>Download complete, installing...</translation>
    </message>
    <message>
        <source>Préparation de l&apos;installation...</source>
        <translation>Preparing the installation...</translation>
    </message>
    <message>
        <source>Installation terminée, reconnexion...</source>
        <translation>Installation complete, reconnecting...</translation>
    </message>
    <message>
        <source>Erreur lors du téléchargement</source>
        <translation>Download failed</translation>
    </message>
    <message>
        <source>Erreur: Fichier de mise à jour non lisible</source>
        <translation>Error: the update file cannot be read</translation>
    </message>
    <message>
        <source>État: Connecté sur %1</source>
        <translation>Status: Connected on %1</translation>
    </message>
    <message>
        <source>État: %1</source>
        <translation>Status: %1</translation>
    </message>
    <message>
        <source>Non disponible</source>
        <translation>Not available</translation>
    </message>
    <message>
        <source>Recherche automatique...</source>
        <translation>Automatic search...</translation>
    </message>
    <message>
        <source>État: Déconnecté</source>
        <translation>Status: Disconnected</translation>
    </message>
    <message>
        <source>P&amp;ort COM:</source>
        <translation>&amp;Port:</translation>
    </message>
    <message>
        <source>&amp;Vitesse:</source>
        <translation>&amp;Speed:</translation>
    </message>
    <message>
        <source>&amp;Image</source>
        <translation>P&amp;icture</translation>
    </message>
    <message>
        <source>&amp;Simulation clavier</source>
        <translation>&amp;Keyboard typing</translation>
    </message>
    <message>
        <source>Co&amp;pier/Coller</source>
        <translation>Cop&amp;y/Paste</translation>
    </message>
    <message>
        <source>&amp;Connecter</source>
        <translation>&amp;Connect</translation>
    </message>
    <message>
        <source>&amp;Déconnecter</source>
        <translation>&amp;Disconnect</translation>
    </message>
    <message>
        <source>C&amp;R - ASCII 13</source>
        <translation>C&amp;R - ASCII 13</translation>
    </message>
    <message>
        <source>L&amp;F - ASCII 10</source>
        <translation>L&amp;F - ASCII 10</translation>
    </message>
    <message>
        <source>Vitess&amp;e clavier</source>
        <translation>&amp;Typing speed</translation>
    </message>
    <message>
        <source>Connexion &amp;automatique</source>
        <translation>Connect &amp;automatically</translation>
    </message>
    <message>
        <source>&amp;Lancer au démarrage</source>
        <translation>&amp;Launch at login</translation>
    </message>
    <message>
        <source>&amp;Quitter</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <source>Pause après chaque caractère tapé, en millisecondes</source>
        <translation>Pause after each typed character, in milliseconds</translation>
    </message>
    <message>
        <source>Dernières données reçues</source>
        <translation>Last data received</translation>
    </message>
    <message>
        <source>Fin de ligne après chaque lecture</source>
        <translation>Line ending after each scan</translation>
    </message>
    <message>
        <source>Ctrl+L : ouvrir le dossier des journaux</source>
        <translation>Ctrl+L: open the log folder</translation>
    </message>
    <message>
        <source>Impossible d&apos;ouvrir le dossier des logs: %1</source>
        <translation>Cannot open the log folder: %1</translation>
    </message>
    <message>
        <source>Impossible d&apos;ouvrir le dossier des logs: aucun dossier</source>
        <translation>Cannot open the log folder: there is no log folder</translation>
    </message>
</context>
<context>
    <name>Texts</name>
    <message>
        <source>Erreur lors de la sauvegarde: impossible de créer le dossier %1</source>
        <translation>Saving failed: cannot create the folder %1</translation>
    </message>
    <message>
        <source>Erreur lors de la sauvegarde: %1</source>
        <translation>Saving failed: %1</translation>
    </message>
    <message>
        <source>Erreur de connexion: %1</source>
        <translation>Connection error: %1</translation>
    </message>
    <message>
        <source>Erreur de téléchargement: %1</source>
        <translation>Download error: %1</translation>
    </message>
    <message>
        <source>Erreur de réseau: %1</source>
        <translation>Network error: %1</translation>
    </message>
    <message>
        <source>Erreur serveur: %1</source>
        <translation>Server error: %1</translation>
    </message>
    <message>
        <source>Erreur HTTP: %1</source>
        <translation>HTTP error: %1</translation>
    </message>
    <message>
        <source>Erreur de parsing JSON: %1</source>
        <translation>Invalid JSON: %1</translation>
    </message>
    <message>
        <source>Adresse refusée, seules les adresses https sont acceptées: %1</source>
        <translation>Address refused, only https addresses are accepted: %1</translation>
    </message>
    <message>
        <source>Installation: %1%</source>
        <translation>Installing: %1%</translation>
    </message>
    <message>
        <source>Erreur d&apos;envoi à l&apos;offset %1</source>
        <translation>Sending failed at offset %1</translation>
    </message>
    <message>
        <source>L&apos;installation de la mise à jour du lecteur S/N %1 a échoué à l&apos;octet %2 sur %3. Le lecteur est resté en mode mise à jour : rebranchez-le, la mise à jour vous sera proposée de nouveau.</source>
        <translation>Installing the update on reader S/N %1 failed at byte %2 of %3. The reader stayed in update mode: plug it in again and the update will be offered again.</translation>
    </message>
    <message>
        <source>La mise à jour a été proposée pour le lecteur S/N %1 (version %2), mais le lecteur connecté est le S/N %3 (version %4). Rien n&apos;a été envoyé au lecteur.</source>
        <translation>The update was offered for reader S/N %1 (version %2), but the connected reader is S/N %3 (version %4). Nothing was sent to the reader.</translation>
    </message>
    <message>
        <source>La mise à jour a été proposée pour le lecteur S/N %1 (version %2), mais le lecteur connecté ne répond pas. Rien n&apos;a été envoyé au lecteur.</source>
        <translation>The update was offered for reader S/N %1 (version %2), but the connected reader does not answer. Nothing was sent to the reader.</translation>
    </message>
    <message>
        <source>Erreur: le module externe n&apos;a pas terminé en %1 s</source>
        <translation>Error: the external module did not finish within %1 s</translation>
    </message>
    <message>
        <source>Erreur: le dossier %1 n&apos;est pas utilisable</source>
        <translation>Error: the folder %1 cannot be used</translation>
    </message>
    <message>
        <source>Le fichier de verrou %1 n&apos;est pas un fichier ordinaire (tube nommé, périphérique, dossier ou lien). Supprimez-le, puis relancez OMBRIX Monitor.</source>
        <translation>The lock file %1 is not a regular file (named pipe, device, folder or link). Remove it, then start OMBRIX Monitor again.</translation>
    </message>
    <message>
        <source>Le fichier de verrou %1 a été laissé par une instance arrêtée (PID %2) de l&apos;utilisateur %3, et vous ne pouvez pas le supprimer (%4). Demandez à cet utilisateur ou à un administrateur de le supprimer, puis relancez OMBRIX Monitor.</source>
        <translation>The lock file %1 was left by a stopped instance (PID %2) of user %3, and you cannot remove it (%4). Ask that user or an administrator to remove it, then start OMBRIX Monitor again.</translation>
    </message>
    <message>
        <source>Le fichier de verrou %1 ne peut pas être créé (%2). Relancez OMBRIX Monitor une fois le problème corrigé.</source>
        <translation>The lock file %1 cannot be created (%2). Start OMBRIX Monitor again once the problem is fixed.</translation>
    </message>
    <message>
        <source>l&apos;adresse du serveur est refusée (seules les adresses https sont acceptées).</source>
        <translation>the server address is refused (only https addresses are accepted).</translation>
    </message>
    <message>
        <source>le certificat du serveur a été refusé.</source>
        <translation>the server&apos;s certificate was refused.</translation>
    </message>
    <message>
        <source>le serveur est injoignable.</source>
        <translation>the server cannot be reached.</translation>
    </message>
    <message>
        <source>le serveur n&apos;a pas répondu à temps.</source>
        <translation>the server did not answer in time.</translation>
    </message>
    <message>
        <source>une redirection du serveur a été refusée.</source>
        <translation>a redirection from the server was refused.</translation>
    </message>
    <message>
        <source>la réponse du serveur dépasse la taille permise.</source>
        <translation>the server&apos;s answer is larger than allowed.</translation>
    </message>
    <message>
        <source>la réponse du serveur est incomplète.</source>
        <translation>the server&apos;s answer is incomplete.</translation>
    </message>
    <message>
        <source>la réponse du serveur est invalide.</source>
        <translation>the server&apos;s answer is invalid.</translation>
    </message>
    <message>
        <source>le fichier reçu n&apos;a pas pu être enregistré.</source>
        <translation>the received file could not be saved.</translation>
    </message>
    <message>
        <source>La requête a expiré.</source>
        <translation>The request timed out.</translation>
    </message>
    <message>
        <source>fichier vide</source>
        <translation>empty file</translation>
    </message>
    <message>
        <source>Réponse invalide du serveur</source>
        <translation>Invalid answer from the server</translation>
    </message>
    <message>
        <source>Réponse invalide du serveur: code_erreur n&apos;est pas un nombre entier</source>
        <translation>Invalid answer from the server: code_erreur is not a whole number</translation>
    </message>
    <message>
        <source>Données invalides reçues</source>
        <translation>Invalid data received</translation>
    </message>
    <message>
        <source>Erreur de parsing JSON</source>
        <translation>Invalid JSON</translation>
    </message>
    <message>
        <source>Aucune mise à jour disponible</source>
        <translation>No update available</translation>
    </message>
    <message>
        <source>URL invalide pour le téléchargement</source>
        <translation>Invalid download address</translation>
    </message>
    <message>
        <source>Erreur lors de la sauvegarde: aucun dossier Documents</source>
        <translation>Saving failed: there is no Documents folder</translation>
    </message>
    <message>
        <source>Vérification du lecteur...</source>
        <translation>Checking the reader...</translation>
    </message>
    <message>
        <source>Mise à jour annulée : lecteur différent</source>
        <translation>Update cancelled: a different reader</translation>
    </message>
    <message>
        <source>Une mise à jour du lecteur est en cours d&apos;installation. Si vous quittez maintenant, le lecteur restera en mode mise à jour. Voulez-vous vraiment quitter ?</source>
        <translation>A reader update is being installed. If you quit now, the reader will stay in update mode. Do you really want to quit?</translation>
    </message>
    <message>
        <source>Image envoyée avec succès!</source>
        <translation>Picture sent!</translation>
    </message>
    <message>
        <source>Erreur: le module externe n&apos;a laissé aucune image</source>
        <translation>Error: the external module left no picture</translation>
    </message>
    <message>
        <source>Erreur: le fichier de l&apos;image du module externe est trop grand</source>
        <translation>Error: the external module&apos;s picture file is too large</translation>
    </message>
    <message>
        <source>Erreur: Impossible de charger l&apos;image</source>
        <translation>Error: cannot load the picture</translation>
    </message>
    <message>
        <source>Téléchargement de l&apos;image annulé</source>
        <translation>Picture download cancelled</translation>
    </message>
    <message>
        <source>🧭 Aucune zone de notification sur ce bureau. Pour avoir l&apos;icône OMBRIX Monitor, %1 ; elle y apparaîtra d&apos;elle-même.</source>
        <translation>🧭 No notification area on this desktop. To get the OMBRIX Monitor icon, %1; it will appear there by itself.</translation>
    </message>
    <message>
        <source>activez l&apos;extension AppIndicator de GNOME Shell (paquet gnome-shell-extension-appindicator)</source>
        <translation>switch on the AppIndicator extension of GNOME Shell (package gnome-shell-extension-appindicator)</translation>
    </message>
    <message>
        <source>ajoutez le composant « Zone de notification » au tableau de bord de Plasma</source>
        <translation>add the “System Tray” widget to the Plasma panel</translation>
    </message>
    <message>
        <source>lancez une barre avec zone de notification : swaybar avec « tray_output », ou waybar avec son module « tray »</source>
        <translation>start a bar with a notification area: swaybar with “tray_output”, or waybar with its “tray” module</translation>
    </message>
    <message>
        <source>lancez une barre avec zone de notification, comme waybar avec son module « tray »</source>
        <translation>start a bar with a notification area, such as waybar with its “tray” module</translation>
    </message>
    <message>
        <source>ajoutez à votre bureau une barre avec zone de notification</source>
        <translation>add a bar with a notification area to your desktop</translation>
    </message>
    <message>
        <source>lancez un programme de zone de notification, comme stalonetray ou trayer</source>
        <translation>start a notification area program, such as stalonetray or trayer</translation>
    </message>
    <message>
        <source>ajoutez une zone de notification à votre bureau</source>
        <translation>add a notification area to your desktop</translation>
    </message>
</context>
<context>
    <name>UpdateStatusView</name>
    <message>
        <source>Rechercher les mises à jour du lecteur</source>
        <translation>Check for reader updates</translation>
    </message>
    <message>
        <source>Vérification...</source>
        <translation>Checking...</translation>
    </message>
    <message>
        <source>Téléchargement...</source>
        <translation>Downloading...</translation>
    </message>
    <message>
        <source>Installation...</source>
        <translation>Installing...</translation>
    </message>
</context>
</TS>
