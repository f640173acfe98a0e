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
