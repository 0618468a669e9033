#include "front/qt/QtMediaPlayer.h"

#include "front/qt/QtText.h"

#include <QAudioOutput>
#include <QEventLoop>
#include <QFile>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <stdexcept>

namespace sonavire::qt {
namespace {

// How long opening a file in the media player may take before it counts as refused.
constexpr int kMediaOpenTimeoutMs = 5000;

} // namespace

TQtMediaPlayer::TQtMediaPlayer() = default;
TQtMediaPlayer::~TQtMediaPlayer() = default;

void TQtMediaPlayer::Close() {
    if (open_) {
        player_->stop();
        player_->setSource(QUrl());
        open_ = false;
    }
}

void TQtMediaPlayer::Open() {
    Close();
    if (!player_) {
        player_ = std::make_unique<QMediaPlayer>();
        output_ = std::make_unique<QAudioOutput>();
        player_->setAudioOutput(output_.get());
    }
    QMediaPlayer& player = *player_;
    player.setSource(QUrl::fromLocalFile(QFile::decodeName(fileName_.c_str())));
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, &loop,
                     [&loop](QMediaPlayer::MediaStatus status) {
                         if (status != QMediaPlayer::LoadingMedia) {
                             loop.quit();
                         }
                     });
    QObject::connect(&player, &QMediaPlayer::errorOccurred, &loop, &QEventLoop::quit);
    if (player.mediaStatus() == QMediaPlayer::LoadingMedia) {
        timeout.start(kMediaOpenTimeoutMs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    const auto status = player.mediaStatus();
    if (player.error() != QMediaPlayer::NoError ||
        (status != QMediaPlayer::LoadedMedia && status != QMediaPlayer::BufferedMedia &&
         status != QMediaPlayer::BufferingMedia)) {
        const std::string reason = S(player.errorString());
        player.setSource(QUrl());
        throw std::runtime_error("cannot play " + fileName_ +
                                 (reason.empty() ? "" : ": " + reason));
    }
    open_ = true;
}

void TQtMediaPlayer::PlayOpen() {
    player_->play();
}

void TQtMediaPlayer::StopOpen() {
    player_->stop();
}

} // namespace sonavire::qt
