#include "ui/Messages.h"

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

} // namespace sonavire
