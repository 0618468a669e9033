// What the window says of a copy that failed, in Chinese: chosen by the error's code and step,
// with the file and the system's words as the system gave them. Nothing here reads an English
// message back.
#pragma once

#include "util/zepError.h"

#include <string>

namespace sonavire {

// "无法创建：<file>（<the system's words>）" and the like for a step that failed (create, write,
// read, copy); the music-specific words for an entry that holds no music, decodes too large or
// changed while it was copied ("不是音乐：……", "解压后的数据太大，未复制", "复制出的数据已损坏……");
// "加密的流，无法复制" for an encrypted stream; else "复制失败：" and the English text.
std::string FailureText(const TError& error);

} // namespace sonavire
