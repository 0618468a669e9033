// What the window says of a copy that failed, of a watch's problem and of a track it could not
// play, in Chinese: chosen by the error's code and step, with the file and the system's words
// as the system gave them. Nothing here reads an English message back.
#pragma once

#include "inspect/FolderCopy.h"
#include "util/zepError.h"
#include "watch/ChangePort.h"

#include <string>

namespace sonavire {

// "无法创建：<file>（<the system's words>）" and the like for a step that failed (create, write,
// read, copy); the music-specific words for an entry that holds no music, decodes too large or
// changed while it was copied ("不是音乐：……", "解压后的数据太大，未复制", "复制出的数据已损坏……");
// "加密的流，无法复制" for an encrypted stream; else "复制失败：" and the English text.
std::string FailureText(const TError& error);

// What the message panel says of a watcher's problem: the folder gone or moved, a system limit,
// lost changes; for a folder that cannot be watched "无法监视文件夹：<folder>（<why>）", why
// being 文件夹不存在, 不是文件夹 or the system's words.
std::string WatchProblemText(const TWatchProblem& problem);

// What the message panel says when the player cannot play a file: "无法播放：<file>（<the
// player's words>）", and "，已交给关联的程序" when the desktop's program was given it instead.
std::string PlayFailureText(const std::string& file, const std::string& why, bool handedOn);

// What the message panel says of a track auto-save copied from `entry`: "已自动保存：<name>"
// (with （不完整） when the cache held only part of it), that the folder held it already, that
// it is not whole yet, or "无法自动保存：<entry>：" and FailureText's reason. Empty for what is
// no track (nothing is said of it).
std::string AutoSaveText(const std::string& entry, const TFolderCopy& copy);

} // namespace sonavire
