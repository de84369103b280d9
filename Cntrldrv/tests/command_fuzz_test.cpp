// Random command and notification blocks from a user process: random
// lengths, classes, commands and contents, with pointer fields that point
// nowhere, into the kernel, into the caller's memory and off its end. The
// driver must not crash, break a verifier rule, leak pool, or hand back a
// byte that is neither the caller's own, zero, nor an answer field.
//
// LUMO_FUZZ_SEED and LUMO_FUZZ_ITERATIONS (blocks per code, 100000 by
// default) change the run; the seed is printed with every failure.
#include "cntrl_client_fixture.h"

#include <gmock/gmock.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace cntrltest {
namespace {

constexpr BYTE kCallerByte = 0x5A;
constexpr DWORD kBlock = sizeof(CNTRL_COMMAND_BLOCK);

uint64_t EnvironmentNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
}

// The bytes of the block a command or a notification may answer in.
std::array<bool, kBlock> AnswerBytes()
{
    std::array<bool, kBlock> answer{};
    auto mark = [&](size_t offset, size_t size) {
        for (size_t i = offset; i < offset + size; ++i) {
            answer[i] = true;
        }
    };
    mark(offsetof(CNTRL_COMMAND_BLOCK, Flag), 4);
    mark(offsetof(CNTRL_COMMAND_BLOCK, Buffer), 8);
    mark(offsetof(CNTRL_COMMAND_BLOCK, PageAddress), 8);  // also MissedCount
    mark(offsetof(CNTRL_COMMAND_BLOCK, PageToken), 8);    // also Timestamp
    mark(offsetof(CNTRL_COMMAND_BLOCK, Value), 12);       // Value, Direction, Channel
    mark(offsetof(CNTRL_COMMAND_BLOCK, RingFlag), 4);
    mark(offsetof(CNTRL_COMMAND_BLOCK, Result), 4);
    mark(offsetof(CNTRL_COMMAND_BLOCK, QueryResult), 8);
    return answer;
}

class CommandFuzzTest : public CntrlClientTest {
protected:
    void SetUp() override
    {
        CntrlClientTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        writable = static_cast<BYTE*>(UserMemory(64 * 1024));
        readOnly = static_cast<BYTE*>(UserMemory(4096, platform::UserAccess::ReadOnly));
    }

    uint64_t RandomPointer()
    {
        switch (random() % 8) {
        case 0:
            return 0;
        case 1:
            return random();
        case 2:
            return AddressOf(writable) + random() % (64 * 1024);
        case 3:
            return AddressOf(readOnly) + random() % 4096;
        case 4:
            return AddressOf(writable) + 64 * 1024 - random() % 64;
        case 5:
            return AddressOf(&random);  // the kernel's (the test's) own memory
        case 6:
            return AddressOf(client.Handle()) + random() % 16;  // handle-like numbers
        default:
            return random() & 0xFFFF'FFFFull;
        }
    }

    DWORD RandomLength()
    {
        switch (random() % 6) {
        case 0:
            return 0;
        case 1:
            return random() % kBlock;
        case 2:
        case 3:
            return kBlock;
        case 4:
            return kBlock + random() % 512;
        default:
            return 4096;
        }
    }

    uint32_t RandomSmall(uint32_t bound) { return random() % 8 == 0 ? static_cast<uint32_t>(random()) : random() % bound; }

    CNTRL_COMMAND_BLOCK RandomBlock()
    {
        CNTRL_COMMAND_BLOCK block;
        auto* bytes = reinterpret_cast<BYTE*>(&block);
        for (DWORD i = 0; i < kBlock; ++i) {
            bytes[i] = static_cast<BYTE>(random());
        }
        block.Class = RandomSmall(5);
        block.Command = RandomSmall(25);
        block.Flag = RandomSmall(3);
        block.Buffer = RandomPointer();
        block.PageAddress = RandomPointer();
        block.PageToken = RandomPointer();
        block.RingAddress = random() % 2 == 0 ? RandomPointer() : random() % (2 * 1024 * 1024);
        block.UserPointer = RandomPointer();
        block.QueryResult = RandomPointer();
        block.QueryDirection = random() % 2 == 0 ? random() % 4096 : static_cast<uint32_t>(random());
        block.AllocationSize = random() % 2 == 0 ? 0 : static_cast<uint32_t>(random());
        block.Result = RandomSmall(3);
        block.Direction = RandomSmall(3);
        block.Value = RandomSmall(4096);
        return block;
    }

    // Sends one block; checks what came back against what went in.
    void SendOne(DWORD code, const CNTRL_COMMAND_BLOCK& block)
    {
        const DWORD inputLength = RandomLength();
        const DWORD outputLength = RandomLength();
        std::vector<BYTE> input(std::max<DWORD>(inputLength, 1));
        for (DWORD i = 0; i < inputLength; ++i) {
            input[i] = i < kBlock ? reinterpret_cast<const BYTE*>(&block)[i] : static_cast<BYTE>(random());
        }
        std::vector<BYTE> output(std::max<DWORD>(outputLength, 1), kCallerByte);

        OVERLAPPED overlapped{};
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(client.Handle(), code, input.data(), inputLength, output.data(), outputLength,
                                  &bytes, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            CancelIoEx(client.Handle(), &overlapped);
            ok = GetOverlappedResult(client.Handle(), &overlapped, &bytes, TRUE);
            ASSERT_TRUE(ok || GetLastError() == ERROR_OPERATION_ABORTED) << GetLastError();
        }
        if (!ok) {
            bytes = 0;
        }

        ASSERT_LE(bytes, std::min(outputLength, kBlock));
        for (DWORD i = bytes; i < outputLength; ++i) {
            ASSERT_EQ(output[i], kCallerByte) << "output byte " << i << " of " << bytes;
        }
        for (DWORD i = 0; i < bytes; ++i) {
            if (answerBytes[i]) {
                continue;
            }
            const BYTE sent = i < inputLength ? input[i] : 0;
            ASSERT_EQ(output[i], sent) << "output byte " << i << ", input length " << inputLength;
        }
    }

    void Run(DWORD code)
    {
        const uint64_t seed = EnvironmentNumber("LUMO_FUZZ_SEED", 0x1102'1103);
        const uint64_t iterations = EnvironmentNumber("LUMO_FUZZ_ITERATIONS", 100000);
        SCOPED_TRACE(testing::Message() << "LUMO_FUZZ_SEED=" << seed);
        random.seed(seed);
        for (uint64_t i = 0; i < iterations; ++i) {
            CNTRL_COMMAND_BLOCK block = RandomBlock();
            if (code == IOCTL_CNTRL_NOTIFY && random() % 2 == 0) {
                block.Command = NOTIFY_CMD_WAIT + random() % 2;
            }
            SendOne(code, block);
            if (HasFatalFailure()) {
                ADD_FAILURE() << "block " << i;
                return;
            }
        }
        EXPECT_EQ(Pool().OutstandingCount(TAG_USER_COPY), 0u);
    }

    std::mt19937_64 random;
    const std::array<bool, kBlock> answerBytes = AnswerBytes();
    BYTE* writable = nullptr;
    BYTE* readOnly = nullptr;
};

TEST_F(CommandFuzzTest, RandomCommandBlocksHarmNothing)
{
    Run(IOCTL_CNTRL_COMMAND);
}

TEST_F(CommandFuzzTest, RandomNotifyBlocksHarmNothing)
{
    Run(IOCTL_CNTRL_NOTIFY);
}

}  // namespace
}  // namespace cntrltest
