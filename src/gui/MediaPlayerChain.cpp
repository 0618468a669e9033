#include "gui/MediaPlayerChain.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace sonavire::gui {
namespace {

void AddReason(std::string& why, const std::string& name, const char* reason) {
    if (!why.empty()) {
        why += "; ";
    }
    why += name + ": " + reason;
}

} // namespace

TMediaPlayerChain::TMediaPlayerChain(std::vector<TLink> links)
    : links_(std::move(links)), open_(links_.size()) {
    // What a link meets while it plays is the chain's failure.
    for (const TLink& link : links_) {
        link.Player->SetOnFailed(
            [this, name = link.Name](const std::string& why) { Failed(name + ": " + why); });
    }
}

void TMediaPlayerChain::Close() {
    if (open_ < links_.size()) {
        const std::size_t open = std::exchange(open_, links_.size());
        links_[open].Player->Close();
    }
}

std::string TMediaPlayerChain::OpenedBy() const {
    return open_ < links_.size() ? links_[open_].Name : std::string();
}

bool TMediaPlayerChain::TryFrom(std::size_t first, bool play, std::string& why) {
    for (std::size_t i = first; i < links_.size(); ++i) {
        TMediaPlayer& player = *links_[i].Player;
        try {
            player.SetFileName(fileName_);
            player.Open();
            if (play) {
                player.Play();
            }
            open_ = i;
            return true;
        } catch (const std::exception& e) {
            AddReason(why, links_[i].Name, e.what());
            player.Close();
        }
    }
    return false;
}

void TMediaPlayerChain::Open() {
    Close();
    std::string why;
    if (!TryFrom(0, false, why)) {
        throw std::runtime_error(why);
    }
}

void TMediaPlayerChain::PlayOpen() {
    const std::size_t open = open_;
    std::string why;
    try {
        links_[open].Player->Play();
        return;
    } catch (const std::exception& e) {
        AddReason(why, links_[open].Name, e.what());
    }
    Close();
    if (!TryFrom(open + 1, true, why)) {
        throw std::runtime_error(why);
    }
}

void TMediaPlayerChain::StopOpen() {
    links_[open_].Player->Stop();
}

} // namespace sonavire::gui
