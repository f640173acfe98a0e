#pragma once

// The reader's protocol texts and its picture's size, in plain C++ so that the program and the
// simulated reader (which has no Qt) share one definition.
namespace ombrix::wire {

// Commands; each goes out followed by commandEnd.
inline constexpr char identificationRequest[] = "$OMBRIX?";
inline constexpr char versionRequest[] = "$VERSION?";
inline constexpr char serialRequest[] = "$SERIAL?";
inline constexpr char imageRequest[] = "$GET_IMAGE";
inline constexpr char updateStart[] = "$UPDATE_ON";
inline constexpr char updateEnd[] = "$UPDATE_OFF";
inline constexpr char commandEnd = '\r';

// The reader's texts: answers (a version or serial number follows its marker up to a CR) and the
// markers around an in-band picture's hex text.
inline constexpr char identificationAnswer[] = "#OMBRIX!";
inline constexpr char versionAnswer[] = "#VERSION!";
inline constexpr char serialAnswer[] = "#SERIAL!";
inline constexpr char imageStart[] = "#GET_IMAGE";
inline constexpr char imageEnd[] = "#END";

// The picture: rows of grey bytes, top row first.
inline constexpr int imageWidth = 768;
inline constexpr int imageHeight = 768;

} // namespace ombrix::wire
