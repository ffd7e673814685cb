// The bounding-box filter against the floor it cannot beat: a plain copy of
// the same bytes, read in the same 32000-byte pieces and written through the
// same kind of 64 KiB stream buffer. Each iteration times both, in turn, on
// the same file, so that the ratio is not skewed by the machine drifting
// between two separate benchmarks.
//
//   bbox_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// "file" writes where the program writes (a fresh temporary file made by the
// platform layer); "null" writes to /dev/null and so shows the filter's own
// processor cost with the kernel's page-cache work taken away.
#include "bboxpdf.h"
#include "filter/filter.h"
#include "platform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The box every generated figure carries, and what the filter must put in
// place of the first box line.
const char BOX_LINE[] = "%%BoundingBox: 144 216 396 432\n";
const char ATEND_LINE[] = "%%BoundingBox: (atend)\n";
const char PAGE_LINES[] =
    "%%BoundingBox: 0 0 252 216\n"
    "<< /PageSize [252 216] /Install { -144 -216 translate } >> setpagedevice save pop\n"
    "userdict /pdfmark { dup /PAGE eq 1 index /PAGES eq or { counttomark 1 roll ] mark 1 index 0 get 3 -1 roll 1 2 2 index length 1 sub { 1 index exch 2 getinterval aload pop 1 index dup /CropBox eq 1 index /TrimBox eq or 1 index /BleedBox eq or exch /ArtBox eq or { pop pop } { 3 -1 roll } ifelse } for pop counttomark -1 roll } if systemdict /pdfmark get exec } bind put\n";

constexpr uint64_t MiB = 1024 * 1024;

// eps: a box in the header; pages: the same in pages the filter reads
// (the header says %%Pages: (atend)); hex and line: image data; atend: the
// box in the trailer, read ahead for; cr: the same with CR line ends;
// nobox: no box at all, read to the end.
enum Shape { SHAPE_EPS, SHAPE_HEX, SHAPE_LINE, SHAPE_ATEND, SHAPE_NOBOX, SHAPE_PAGES, SHAPE_CR };
enum Sink { SINK_FILE, SINK_NULL };

struct Input {
    const char *name;
    std::string path;
    uint64_t size = 0;
    uint64_t expected_output = 0;  // bytes the filter must write
};

std::string work_dir;
Input inputs[7] = {{"eps", {}}, {"hex", {}}, {"line", {}}, {"atend", {}}, {"nobox", {}}, {"pages", {}}, {"cr", {}}};

// A run's private directory holds the temporary file; like the program,
// the benchmark makes a fresh one for every pass.
FILE *open_sink(Sink sink, std::vector<char> &null_buffer)
{
    if (sink == SINK_FILE) {
        char *path = nullptr;
        return platform_create_temp(&path);
    }
    FILE *out = fopen("/dev/null", "wb");
    if (out)
        setvbuf(out, null_buffer.data(), _IOFBF, null_buffer.size());
    return out;
}

// The program's own copy loop, from the start of the file.
bool run_filter(int fd, uint64_t size, char *buffer, FILE *out)
{
    Filter filter{};
    bool ok = platform_seek(fd, 0) && copy_through_filter(fd, size, buffer, out, filter) == COPY_OK;
    release_filter(filter);
    return ok;
}

bool run_copy(int fd, uint64_t size, char *buffer, FILE *out)
{
    if (!platform_seek(fd, 0))
        return false;
    uint64_t position = 0;
    while (position < size) {
        uint64_t left = size - position;
        size_t want = left < LINE_BUFFER_SIZE ? static_cast<size_t>(left) : LINE_BUFFER_SIZE;
        long got = platform_read(fd, buffer, want);
        if (got <= 0)
            return false;
        position += static_cast<uint64_t>(got);
        fwrite(buffer, 1, static_cast<size_t>(got), out);
    }
    return !ferror(out);
}

// --- Generated inputs ------------------------------------------------------

struct Writer {
    FILE *file;
    uint64_t written = 0;
    void put(const char *text, size_t length)
    {
        fwrite(text, 1, length, file);
        written += length;
    }
    void put(const char *text) { put(text, strlen(text)); }
};

const char HEADER[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: bbox_bench\n%%Title: generated\n";

// Short drawing lines with the comments, percent signs inside strings and
// '%' lines that are not keywords that a real figure body carries.
void put_body(Writer &w, uint64_t until, bool cr = false)
{
    static const char *const lines[] = {
        "newpath 160 232 moveto 220 400 lineto 280 300 lineto stroke\n",
        "0.2 0.3 0.7 setrgbcolor\n",
        "% a comment on a line of its own\n",
        "3 setlinewidth 1 setlinejoin\n",
        "270 324 40 0 360 arc fill\n",
        "(100% done) show % a note after code\n",
        "%%Page: 1 1\n",
        "gsave 144.5 216.5 251 215 rectstroke grestore\n",
        "/Helvetica findfont 18 scalefont setfont\n",
        "160 405 moveto (bboxpdf) show\n",
    };
    size_t i = 0;
    while (w.written < until) {
        std::string line = lines[i];
        if (cr)
            line.back() = '\r';
        w.put(line.data(), line.size());
        i = (i + 1) % (sizeof lines / sizeof lines[0]);
    }
}

// Hexadecimal digits, as image data is: count bytes of them, with a line
// end after every line_length - 1 digits (0: no line ends at all).
void put_hex(Writer &w, uint64_t count, size_t line_length)
{
    std::string block(1 << 20, '0');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = "0123456789abcdef"[(i * 7 + i / 16) % 16];
    if (line_length > 0)
        for (size_t i = line_length - 1; i < block.size(); i += line_length)
            block[i] = '\n';
    // Lines keep their length across blocks only if a block holds whole lines.
    size_t usable = line_length > 0 ? block.size() / line_length * line_length : block.size();
    while (count > 0) {
        size_t n = count < usable ? static_cast<size_t>(count) : usable;
        w.put(block.data(), n);
        count -= n;
    }
}

bool generate(Input &input, Shape shape)
{
    input.path = work_dir + "/" + input.name + ".eps";
    FILE *file = fopen(input.path.c_str(), "wb");
    if (!file)
        return false;
    static char buffer[1 << 20];
    setvbuf(file, buffer, _IOFBF, sizeof buffer);
    Writer w{file};
    bool atend = shape == SHAPE_ATEND || shape == SHAPE_CR;
    w.put(HEADER);
    if (shape != SHAPE_NOBOX)
        w.put(atend ? ATEND_LINE : BOX_LINE);
    if (shape == SHAPE_PAGES)
        w.put("%%Pages: (atend)\n");
    w.put("%%EndComments\n");
    switch (shape) {
    case SHAPE_EPS:
    case SHAPE_ATEND:
    case SHAPE_NOBOX:
    case SHAPE_PAGES:
    case SHAPE_CR:
        put_body(w, 64 * MiB, shape == SHAPE_CR);
        break;
    case SHAPE_HEX:
        w.put("/picstr 4096 string def 512 512 8 [1 0 0 1 0 0] {currentfile picstr readhexstring pop} image\n");
        put_hex(w, 64 * MiB, 65536);
        break;
    case SHAPE_LINE:
        w.put("<");
        put_hex(w, 256 * MiB, 0);
        w.put(">\n");
        break;
    }
    if (atend) {
        w.put("%%Trailer\n");
        w.put(BOX_LINE);
    }
    w.put("showpage\n%%EOF\n");
    bool ok = fclose(file) == 0;
    input.size = w.written;
    input.expected_output = w.written;
    if (shape != SHAPE_NOBOX) {
        const char *first_box = atend ? ATEND_LINE : BOX_LINE;
        input.expected_output = w.written - strlen(first_box) + strlen(PAGE_LINES);
    }
    return ok;
}

// One pass into a file that is kept and looked at: a benchmark of a filter
// that found no box (for atend, one that did not come back for it; for
// nobox, one that wrote anything of its own) would time the wrong thing. It
// also brings the input into the page cache.
std::string check_output(const Input &input, Shape shape, int fd, char *buffer)
{
    std::string path = work_dir + "/check.ps";
    FILE *out = fopen(path.c_str(), "wb");
    if (!out)
        return "cannot open " + path;
    bool ok = run_filter(fd, input.size, buffer, out);
    ok = fclose(out) == 0 && ok;
    struct stat st;
    std::string problem;
    if (!ok || stat(path.c_str(), &st) != 0)
        problem = "filter failed";
    else if (static_cast<uint64_t>(st.st_size) != input.expected_output)
        problem = "filter wrote " + std::to_string(st.st_size) + " bytes, expected " +
                  std::to_string(input.expected_output);
    if (problem.empty()) {
        FILE *in = fopen(path.c_str(), "rb");
        std::string want = std::string(HEADER) + (shape == SHAPE_NOBOX ? "%%EndComments\n" : PAGE_LINES);
        std::string head(want.size(), '\0');
        if (!in || fread(&head[0], 1, head.size(), in) != head.size() || head != want)
            problem = shape == SHAPE_NOBOX ? "the header was changed" : "the page lines are not where the box line was";
        if (in)
            fclose(in);
    }
    unlink(path.c_str());
    return problem;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Filter(benchmark::State &state, Shape shape, Sink sink)
{
    const Input &input = inputs[shape];
    static char buffer[LINE_BUFFER_SIZE];
    std::vector<char> null_buffer(65536);
    int fd = platform_open_input(input.path.c_str());
    if (fd < 0) {
        state.SkipWithError("cannot open the generated input");
        return;
    }
    std::string problem = check_output(input, shape, fd, buffer);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        platform_close(fd);
        return;
    }

    double copy_total = 0, filter_total = 0;
    bool copy_first = true;
    for (auto _ : state) {
        double copy_time = 0, filter_time = 0;
        bool ok = true;
        // Alternating the order keeps either from always inheriting the
        // other's freed pages or warm caches.
        for (int turn = 0; turn < 2 && ok; turn++) {
            bool copying = (turn == 0) == copy_first;
            FILE *out = open_sink(sink, null_buffer);
            if (!out) {
                ok = false;
                break;
            }
            auto start = std::chrono::steady_clock::now();
            ok = copying ? run_copy(fd, input.size, buffer, out)
                         : run_filter(fd, input.size, buffer, out);
            ok = fclose(out) == 0 && ok;
            (copying ? copy_time : filter_time) = seconds_since(start);
            if (sink == SINK_FILE)
                ok = platform_remove_private_dir() && ok;
        }
        if (!ok) {
            state.SkipWithError("a pass failed");
            break;
        }
        copy_first = !copy_first;
        state.SetIterationTime(filter_time);
        copy_total += copy_time;
        filter_total += filter_time;
    }
    platform_close(fd);
    if (copy_total <= 0)
        return;
    double bytes = static_cast<double>(input.size) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["copy_bytes_per_second"] =
        benchmark::Counter(bytes / copy_total, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    state.counters["ratio"] = filter_total / copy_total;
    // A figure whose box is not in its header is read to its end twice.
    state.counters["limit"] = shape == SHAPE_ATEND || shape == SHAPE_CR || shape == SHAPE_NOBOX ? 2.0 : 1.2;
}

bool remove_work_dir()
{
    for (const Input &input : inputs)
        if (!input.path.empty())
            unlink(input.path.c_str());
    return work_dir.empty() || rmdir(work_dir.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bbox_bench.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        fprintf(stderr, "cannot make a directory for the inputs\n");
        return 1;
    }
    work_dir = dir.data();
    const Shape shapes[] = {SHAPE_EPS, SHAPE_HEX, SHAPE_LINE, SHAPE_ATEND, SHAPE_NOBOX, SHAPE_PAGES, SHAPE_CR};
    for (Shape shape : shapes) {
        if (!generate(inputs[shape], shape)) {
            fprintf(stderr, "cannot write the generated inputs in %s\n", work_dir.c_str());
            remove_work_dir();
            return 1;
        }
    }

    const char *sink_names[] = {"file", "null"};
    for (Sink sink : {SINK_FILE, SINK_NULL})
        for (Shape shape : shapes)
            benchmark::RegisterBenchmark(
                (std::string("filter/") + inputs[shape].name + "/" + sink_names[sink]).c_str(), BM_Filter,
                shape, sink)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return remove_work_dir() ? 0 : 1;
}
