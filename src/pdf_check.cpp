// Reads the converter's PDF with libqpdf, through its C interface, which
// reports failures by return values.
//
// The library is loaded while the converter runs rather than when the
// program starts: with the libraries it needs in turn it costs several
// milliseconds to map and initialise, as much as the rest of the program's
// own work, and this way that time overlaps the conversion.
#include "bboxpdf.h"
#include "platform.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <qpdf/qpdf-c.h>

namespace {

// The functions used, by their own types.
struct Qpdf {
    decltype(&qpdf_init) init;
    decltype(&qpdf_cleanup) cleanup;
    decltype(&qpdf_silence_errors) silence_errors;
    decltype(&qpdf_set_suppress_warnings) set_suppress_warnings;
    decltype(&qpdf_set_attempt_recovery) set_attempt_recovery;
    decltype(&qpdf_read) read;
    decltype(&qpdf_read_memory) read_memory;
    decltype(&qpdf_has_error) has_error;
    decltype(&qpdf_get_error) get_error;
    decltype(&qpdf_get_num_pages) get_num_pages;
    decltype(&qpdf_push_inherited_attributes_to_page) push_inherited_attributes_to_page;
    decltype(&qpdf_get_page_n) get_page_n;
    decltype(&qpdf_oh_get_key) get_key;
    decltype(&qpdf_oh_is_array) is_array;
    decltype(&qpdf_oh_get_array_n_items) get_array_n_items;
    decltype(&qpdf_oh_get_array_item) get_array_item;
    decltype(&qpdf_oh_is_number) is_number;
    decltype(&qpdf_oh_get_numeric_value) get_numeric_value;
    decltype(&qpdf_oh_has_key) has_key;
    decltype(&qpdf_oh_is_integer) is_integer;
    decltype(&qpdf_oh_get_int_value) get_int_value;
};

Qpdf qpdf;
bool tried = false;
bool loaded = false;
char *memory_copy = nullptr;  // the PDF read into memory, while the library holds it

template <typename Function>
bool find(void *library, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(platform_library_function(library, name));
    return *function != nullptr;
}

// Reads a box of four numbers; false when the key holds no such box.
bool read_box(qpdf_data pdf, qpdf_oh page, const char *key, double corners[4])
{
    qpdf_oh box = qpdf.get_key(pdf, page, key);
    if (!qpdf.is_array(pdf, box) || qpdf.get_array_n_items(pdf, box) != 4)
        return false;
    for (int i = 0; i < 4; i++) {
        qpdf_oh item = qpdf.get_array_item(pdf, box, i);
        if (!qpdf.is_number(pdf, item))
            return false;
        corners[i] = qpdf.get_numeric_value(pdf, item);
    }
    return true;
}

// pdfwrite writes the page size it was given as integers; a difference
// beyond rounding is another page.
const double SLACK = 0.01;

bool same_box(const double a[4], const double b[4])
{
    for (int i = 0; i < 4; i++)
        if (std::fabs(a[i] - b[i]) >= SLACK)
            return false;
    return true;
}

// Whether the page's MediaBox has a width and a height above zero, and
// with check_size, whether it is [0 0 width height]. A page of no size is
// what pdfwrite makes of a page device of none, and no viewer shows it as
// the figure. The boxes a figure can set through pdfmark must not cut the
// page either: the CropBox, what a reader sees, is the whole page when the
// page is the box, and every other one lies within the page. With turn,
// the page must be turned by that many degrees clockwise.
bool is_page(qpdf_data pdf, qpdf_oh page, bool check_size, double width, double height, long long turn)
{
    double media[4];
    if (!read_box(pdf, page, "/MediaBox", media))
        return false;
    if (!(media[2] - media[0] > 0 && media[3] - media[1] > 0))
        return false;
    const double expected[4] = {0, 0, width, height};
    if (check_size && !same_box(media, expected))
        return false;
    static const char *const boxes[] = {"/CropBox", "/TrimBox", "/BleedBox", "/ArtBox"};
    for (int k = 0; k < 4; k++) {
        if (!qpdf.has_key(pdf, page, boxes[k]))
            continue;
        double box[4];
        if (!read_box(pdf, page, boxes[k], box) || !(box[2] - box[0] > 0 && box[3] - box[1] > 0))
            return false;
        if (k == 0 && check_size && !same_box(box, media))
            return false;
        if (box[0] <= media[0] - SLACK || box[1] <= media[1] - SLACK || box[2] >= media[2] + SLACK ||
            box[3] >= media[3] + SLACK)
            return false;
    }
    if (turn != 0) {
        qpdf_oh rotate = qpdf.get_key(pdf, page, "/Rotate");
        if (!qpdf.is_integer(pdf, rotate) || (qpdf.get_int_value(pdf, rotate) % 360 + 360) % 360 != turn)
            return false;
    }
    return true;
}

// Up to this size the PDF is read into memory to be checked: the library
// then reads it in 20-70 us rather than the 60-90 us it takes to read a
// file through its own stream (libqpdf 11, measured on PDFs of 4 KB to
// 1 MB), and the bytes are read once. A larger PDF is read by the library
// from the file, so that the run's memory stays bounded.
constexpr uint64_t MEMORY_CHECK_MAX = 1 << 20;

// Reads the PDF open as fd into the library: from a copy in memory read
// through fd, or by a path that opens that very file (its name in the
// private directory may lead elsewhere by now). Where the system has no
// such path, a large PDF is read into memory too.
bool read_pdf(qpdf_data pdf, int fd)
{
    uint64_t size;
    if (!platform_regular_size(fd, &size) || size == 0)
        return false;
    char path[64];
    if (size > MEMORY_CHECK_MAX && platform_descriptor_path(fd, path, sizeof path))
        return (qpdf.read(pdf, path, nullptr) & QPDF_ERRORS) == 0;
    if (size > SIZE_MAX || !platform_seek(fd, 0))
        return false;
    char *bytes = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!bytes)
        return false;
    uint64_t have = 0;
    while (have < size) {
        long got = platform_read(fd, bytes + have, static_cast<size_t>(size - have));
        if (got <= 0)
            break;
        have += static_cast<uint64_t>(got);
    }
    // The library reads the copy in place, so it lives until the clean-up.
    memory_copy = bytes;
    return have == size && (qpdf.read_memory(pdf, "picture.pdf", bytes, size, nullptr) & QPDF_ERRORS) == 0;
}

} // namespace

bool load_pdf_library()
{
    if (tried)
        return loaded;
    tried = true;
    void *library = platform_load_library(BBOXPDF_QPDF_LIBRARY);
    loaded = library && find(library, "qpdf_init", &qpdf.init) && find(library, "qpdf_cleanup", &qpdf.cleanup) &&
             find(library, "qpdf_silence_errors", &qpdf.silence_errors) &&
             find(library, "qpdf_set_suppress_warnings", &qpdf.set_suppress_warnings) &&
             find(library, "qpdf_set_attempt_recovery", &qpdf.set_attempt_recovery) &&
             find(library, "qpdf_read", &qpdf.read) && find(library, "qpdf_read_memory", &qpdf.read_memory) &&
             find(library, "qpdf_has_error", &qpdf.has_error) &&
             find(library, "qpdf_get_error", &qpdf.get_error) &&
             find(library, "qpdf_get_num_pages", &qpdf.get_num_pages) &&
             find(library, "qpdf_push_inherited_attributes_to_page", &qpdf.push_inherited_attributes_to_page) &&
             find(library, "qpdf_get_page_n", &qpdf.get_page_n) && find(library, "qpdf_oh_get_key", &qpdf.get_key) &&
             find(library, "qpdf_oh_is_array", &qpdf.is_array) &&
             find(library, "qpdf_oh_get_array_n_items", &qpdf.get_array_n_items) &&
             find(library, "qpdf_oh_get_array_item", &qpdf.get_array_item) &&
             find(library, "qpdf_oh_is_number", &qpdf.is_number) &&
             find(library, "qpdf_oh_get_numeric_value", &qpdf.get_numeric_value) &&
             find(library, "qpdf_oh_has_key", &qpdf.has_key) && find(library, "qpdf_oh_is_integer", &qpdf.is_integer) &&
             find(library, "qpdf_oh_get_int_value", &qpdf.get_int_value);
    return loaded;
}

PdfCheck check_pdf(int fd, const FilterResult &filtered)
{
    if (!load_pdf_library())
        return PDF_UNREADABLE;
    qpdf_data pdf = qpdf.init();
    if (!pdf)
        return PDF_UNREADABLE;
    // Failures are read from the return values and qpdf_has_error, and
    // nothing of the library's reaches standard error.
    qpdf.silence_errors(pdf);
    qpdf.set_suppress_warnings(pdf, QPDF_TRUE);
    // A PDF that needs repairing to be read is not a finished one.
    qpdf.set_attempt_recovery(pdf, QPDF_FALSE);

    PdfCheck result = PDF_UNREADABLE;
    int pages = -1;
    if (read_pdf(pdf, fd))
        pages = qpdf.get_num_pages(pdf);
    if (pages == 0) {
        result = PDF_NO_PAGE;
    } else if (pages > 0 && (qpdf.push_inherited_attributes_to_page(pdf) & QPDF_ERRORS) == 0) {
        result = PDF_OK;
        // Each page is the size of the page before it, unless the filter
        // gave it another; the first is the document's box.
        uint32_t width = filtered.width, height = filtered.height;
        long long turn = TURN_DOCUMENT;
        size_t change = 0;
        for (int i = 0; i < pages && result == PDF_OK; i++) {
            for (; change < filtered.change_count && filtered.changes[change].first_page <= static_cast<uint64_t>(i);
                 change++) {
                width = filtered.changes[change].width;
                height = filtered.changes[change].height;
                turn = filtered.changes[change].turn;
            }
            // A page turned on its own, or as the document is.
            if (!is_page(pdf, qpdf.get_page_n(pdf, static_cast<size_t>(i)), filtered.page_set,
                         static_cast<int32_t>(width), static_cast<int32_t>(height),
                         turn == TURN_DOCUMENT ? filtered.rotate : turn))
                result = PDF_WRONG_PAGE_SIZE;
        }
    }
    // An object that could not be read on the way leaves its mark here.
    // Taking the error is what tells the library it was seen to, so that
    // it writes nothing about it when cleaning up.
    if (qpdf.has_error(pdf)) {
        qpdf.get_error(pdf);
        result = PDF_UNREADABLE;
    }
    qpdf.cleanup(&pdf);
    free(memory_copy);
    memory_copy = nullptr;
    return result;
}
