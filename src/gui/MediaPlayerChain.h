// One media player made of several, tried in order: a file is played by the first of them that
// opens it and starts playing it. A window whose system has more than one way to play sound
// (Windows: the media control interface, then Media Foundation) shows one player to its form.
#pragma once

#include "gui/Controls.h"

#include <string>
#include <vector>

namespace sonavire::gui {

class TMediaPlayerChain final : public TMediaPlayer {
public:
    struct TLink {
        std::string Name;     // says which player, e.g. "MCI"
        TMediaPlayer* Player; // not owned; outlives the chain
    };

    // Failures the links meet while playing are told as the chain's, after the link's name.
    explicit TMediaPlayerChain(std::vector<TLink> links);
    TMediaPlayerChain(const TMediaPlayerChain&) = delete;
    TMediaPlayerChain& operator=(const TMediaPlayerChain&) = delete;

    // Closes the player that has the file open; nothing open: nothing happens.
    void Close() override;
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    // Closes what is open, then opens the file with each player in turn until one opens it.
    // When none does, raises std::runtime_error with each player's reason in the chain's order
    // ("MCI: ...; Media Foundation: ..."), and nothing is open.
    void Open() override;
    bool IsOpen() const override { return open_ < links_.size(); }

    // The name of the player that has the file open, or empty.
    std::string OpenedBy() const;

protected:
    // Plays through the player that opened the file. When that one raises, it is closed and the
    // file is opened and played with each later player in turn; when none of them can, raises
    // with every reason, and nothing is open.
    void PlayOpen() override;
    // Stops the player that has the file open.
    void StopOpen() override;

private:
    // Opens (and with `play`, plays) the file with the players from `first` on until one does;
    // false when none does, with their reasons added to `why`.
    bool TryFrom(std::size_t first, bool play, std::string& why);

    std::vector<TLink> links_;
    std::string fileName_;
    std::size_t open_; // the player that has the file open: links_.size() when none
};

} // namespace sonavire::gui
