#include "ui/Messages.h"

#include <gtest/gtest.h>
#include <string>

namespace sonavire {
namespace {

// The window says what failed by the error's code and step: the file and the system's words are
// shown as they are, and words that read like another message never change what is said.
TEST(FailureText, TheWordsComeFromTheCodeAndTheStepNeverFromTheText) {
    using C = TErrorCode;
    using S = TErrorStep;
    const struct {
        TError Error;
        std::string Said;
    } cases[] = {
        {MakeError(C::Exists, S::Create, "/out/a.mp3", "File exists"),
         "无法创建：/out/a.mp3（File exists）"},
        {MakeError(C::DiskFull, S::Write, "/out/a.mp3", "No space left on device"),
         "无法写入：/out/a.mp3（No space left on device）"},
        {MakeError(C::NotFound, S::Read, "/in/a.mp3", "No such file or directory"),
         "无法读取：/in/a.mp3（No such file or directory）"},
        {MakeError(C::Io, S::Copy, "/in/a.mp3", "Input/output error"),
         "无法复制：/in/a.mp3（Input/output error）"},
        // This program's own words for what is no regular file; the system's when it gave some.
        {MakeError(C::NotRegularFile, S::Read, "/in/fifo.mp3"),
         "无法读取：/in/fifo.mp3（不是普通文件）"},
        {MakeError(C::NotRegularFile, S::Read, "/in/dir.mp3", "Is a directory"),
         "无法读取：/in/dir.mp3（Is a directory）"},
        // The system's words that happen to read as another step's message are only words.
        {MakeError(C::AccessDenied, S::Read, "/in/a.mp3", "cannot create the lock"),
         "无法读取：/in/a.mp3（cannot create the lock）"},
        {ReaderError(C::Io, "cannot create /out/a.mp3: File exists"),
         "复制失败：cannot create /out/a.mp3: File exists"},
        {ReaderError(C::Other, "the stream is encrypted"), "复制失败：the stream is encrypted"},
        {ReaderError(C::Other, "not a regular file"), "复制失败：not a regular file"},
        // Names and words holding ": " are kept whole.
        {MakeError(C::Io, S::Read, "/in/a: b.mp3", "Input/output error"),
         "无法读取：/in/a: b.mp3（Input/output error）"},
        {MakeError(C::Io, S::Read, "the body", "database disk image is malformed: page 7"),
         "无法读取：the body（database disk image is malformed: page 7）"},
        // A step the window has no words for: its English text.
        {MakeError(C::Io, S::Open, "/in/a.mp3", "Input/output error"),
         "复制失败：cannot open /in/a.mp3: Input/output error"},
        // The codes of music that is not copied, whatever the words.
        {MakeError(C::Encrypted, S::None, {}), "加密的流，无法复制"},
        {ReaderError(C::Encrypted, "cannot read the key"), "加密的流，无法复制"},
        {ReaderError(C::NotMusic, "the entry's body holds no music"),
         "不是音乐：缓存中没有它的音乐数据，未复制"},
        {ReaderError(C::TooLarge, "cannot create more"), "解压后的数据太大，未复制"},
        {ReaderError(C::Damaged, "the bytes read differ from the CRC-32"),
         "复制出的数据已损坏（复制时浏览器改写了缓存），未复制"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureText(c.Error), c.Said) << c.Error.Text();
    }
}

// A folder that cannot be watched is said so with why: the window's words for a missing folder
// and a file, the system's words for the rest; the English text of the problem is never shown.
TEST(WatchProblemText, AFolderThatCannotBeWatchedSaysWhy) {
    using C = TErrorCode;
    const auto cannot = [](TError error) {
        return TWatchProblem{TWatchProblemKind::CannotWatch, "/w/drop: in English", "/w/drop",
                             false, std::move(error)};
    };
    const struct {
        TWatchProblem Problem;
        std::string Said;
    } cases[] = {
        {cannot(MakeError(C::NotFound, TErrorStep::Watch, "/w/drop", "No such file or directory")),
         "无法监视文件夹：/w/drop（文件夹不存在）"},
        {cannot(MakeError(C::NotRegularFile, TErrorStep::Watch, "/w/drop")),
         "无法监视文件夹：/w/drop（不是文件夹）"},
        {cannot(MakeError(C::Other, TErrorStep::Watch, "/w/drop", "Permission denied")),
         "无法监视文件夹：/w/drop（Permission denied）"},
        {cannot({}), "无法监视文件夹：/w/drop"},
        {TWatchProblem{TWatchProblemKind::FolderGone, "gone", "/w/drop", false},
         "监视的文件夹已不存在：/w/drop"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WatchProblemText(c.Problem), c.Said);
    }
}

TEST(PlayFailureText, NamesTheFileThePlayersWordsAndWhereItWent) {
    EXPECT_EQ(PlayFailureText("a.mp3", "no sound server", false),
              "无法播放：a.mp3（no sound server）");
    EXPECT_EQ(PlayFailureText("a.mp3", "", true), "无法播放：a.mp3，已交给关联的程序");
}

// Auto-save names the file it wrote, the one the folder held already, or the entry it could not
// save and why (the batch copy's words); of what holds no track it says nothing.
TEST(AutoSaveText, NamesWhatWasSavedOrWhyNot) {
    using S = TFolderCopyStatus;
    const std::string entry = "/cache/Cache_Data/6fed0123456789ab_0";
    const struct {
        TFolderCopy Copy;
        std::string Said;
    } cases[] = {
        {{S::Whole, "/out/周杰伦-晴天.mp3", {}}, "已自动保存：周杰伦-晴天.mp3"},
        {{S::Partial, "/out/周杰伦-晴天.mp3", {}}, "已自动保存（不完整）：周杰伦-晴天.mp3"},
        {{S::AlreadyThere, "/out/周杰伦-晴天 (2).mp3", {}},
         "文件夹中已有相同的文件，未再保存：周杰伦-晴天 (2).mp3"},
        {{S::NotWhole, "", {}}, "缓存中的音乐不完整，未自动保存：6fed0123456789ab_0"},
        {{S::NotATrack, "", MakeError(TErrorCode::NotMusic, TErrorStep::None, {})}, ""},
        {{S::Failed, "",
          MakeError(TErrorCode::NotFound, TErrorStep::Create, "/out/周杰伦-晴天.mp3",
                    "No such file or directory")},
         "无法自动保存：6fed0123456789ab_0：无法创建：/out/周杰伦-晴天.mp3（No such file or "
         "directory）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AutoSaveText(entry, c.Copy), c.Said);
    }
}

} // namespace
} // namespace sonavire
