#include "ui/Messages.h"

#include "util/zepText.h"

namespace sonavire {

std::string FailureText(const TError& error) {
    switch (error.Code) {
    case TErrorCode::NotMusic:
        return "不是音乐：缓存中没有它的音乐数据，未复制";
    case TErrorCode::TooLarge:
        return "解压后的数据太大，未复制";
    case TErrorCode::Damaged:
        return "复制出的数据已损坏（复制时浏览器改写了缓存），未复制";
    case TErrorCode::Encrypted:
        return "加密的流，无法复制";
    default:
        break;
    }
    const char* what = nullptr;
    switch (error.Step) {
    case TErrorStep::Create:
        what = "无法创建";
        break;
    case TErrorStep::Write:
        what = "无法写入";
        break;
    case TErrorStep::Read:
        what = "无法读取";
        break;
    case TErrorStep::Copy:
        what = "无法复制";
        break;
    default:
        return "复制失败：" + error.Text();
    }
    // The system's words as it gave them; where this program said why itself, its own words.
    const std::string why = error.SystemText.empty() && error.Code == TErrorCode::NotRegularFile
                                ? std::string("不是普通文件")
                                : error.Why();
    std::string text = std::string(what) + "：" + error.Subject;
    if (!why.empty()) {
        text += "（" + why + "）";
    }
    return text;
}

namespace {

// Why a folder could not be watched, in the window's words where it has its own.
std::string WatchWhy(const TError& error) {
    switch (error.Code) {
    case TErrorCode::None:
        return {};
    case TErrorCode::NotFound:
        return "文件夹不存在";
    case TErrorCode::NotRegularFile:
        return "不是文件夹";
    default:
        return error.Why();
    }
}

} // namespace

std::string WatchProblemText(const TWatchProblem& problem) {
    switch (problem.Kind) {
    case TWatchProblemKind::FolderGone:
        return "监视的文件夹已不存在：" + problem.Path;
    case TWatchProblemKind::FolderMoved:
        return "监视的文件夹已被移动或改名：" + problem.Path;
    case TWatchProblemKind::WatchLimit:
        return problem.Watching ? "已达到系统可监视文件夹数的上限（fs.inotify.max_user_watches），"
                                  "部分文件夹未被监视"
                                : "已达到系统可监视的上限，无法监视：" + problem.Path;
    case TWatchProblemKind::ChangesLost:
        return "有变化丢失";
    case TWatchProblemKind::Rescanning:
        return "有变化丢失，正在重新扫描";
    case TWatchProblemKind::TooDeep:
        return "部分文件夹层次太深，未被监视：" + problem.Path;
    case TWatchProblemKind::CannotWatch:
        break;
    }
    std::string text = "无法监视文件夹：" + problem.Path;
    const std::string why = WatchWhy(problem.Error);
    if (!why.empty()) {
        text += "（" + why + "）";
    }
    return text;
}

std::string PlayFailureText(const std::string& file, const std::string& why, bool handedOn) {
    std::string text = "无法播放：" + file;
    if (!why.empty()) {
        text += "（" + why + "）";
    }
    if (handedOn) {
        text += "，已交给关联的程序";
    }
    return text;
}

std::string AutoSaveText(const std::string& entry, const TFolderCopy& copy) {
    const std::string name = ExtractFileName(copy.Target);
    switch (copy.Status) {
    case TFolderCopyStatus::Whole:
        return "已自动保存：" + name;
    case TFolderCopyStatus::Partial:
        return "已自动保存（不完整）：" + name;
    case TFolderCopyStatus::AlreadyThere:
        return "文件夹中已有相同的文件，未再保存：" + name;
    case TFolderCopyStatus::NotWhole:
        return "缓存中的音乐不完整，未自动保存：" + ExtractFileName(entry);
    case TFolderCopyStatus::NotATrack:
        return {};
    case TFolderCopyStatus::Failed:
        break;
    }
    return "无法自动保存：" + ExtractFileName(entry) + "：" + FailureText(copy.Error);
}

} // namespace sonavire
