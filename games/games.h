#pragma once
// Which game a ROM version id belongs to. The ids carry it in their prefix alone: the second
// game's begin with "tundel-", the third game's with "krayle-", every other id (plain version
// numbers such as "4.5", and the empty id) is the first game's.

#include <string_view>

inline constexpr int kFirstGame = 0;
inline constexpr int kSecondGame = 1;
inline constexpr int kThirdGame = 2;

/// 1 for a version beginning "tundel-", 2 for "krayle-", else 0 (the first game).
constexpr int game_of_version(std::string_view version) {
    if (version.starts_with("tundel-")) return kSecondGame;
    if (version.starts_with("krayle-")) return kThirdGame;
    return kFirstGame;
}

/// The games' titles, by game (kFirstGame, kSecondGame, kThirdGame).
inline constexpr const char* kGameTitles[3] = {"Velto Brava", "Velto Tundel", "Krayle"};

/// The title of the game a version belongs to.
constexpr const char* game_title_of_version(std::string_view version) {
    return kGameTitles[game_of_version(version)];
}

/// The version number after the game's prefix ("tundel-2.5" -> "2.5", "4.5" -> "4.5").
constexpr std::string_view version_number(std::string_view version) {
    return version.substr(game_of_version(version) == kFirstGame ? 0 : 7);
}
