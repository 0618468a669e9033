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
    playing_ = false;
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
        // An error once the file plays (the sound server gone, a stream that breaks off) ends
        // the playing; the form hears why. Errors while opening are Open's own.
        QObject::connect(player_.get(), &QMediaPlayer::errorOccurred, player_.get(),
                         [this](QMediaPlayer::Error, const QString& text) {
                             if (playing_) {
                                 playing_ = false;
                                 Failed(S(text));
                             }
                         });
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
    playing_ = true;
    player_->play();
}

void TQtMediaPlayer::StopOpen() {
    playing_ = false;
    player_->stop();
}

} // namespace sonavire::qt
