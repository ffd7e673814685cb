// Reads the converter's PDF with libqpdf. The library reports failures by
// exceptions; they stay in this file.
#include "bboxpdf.h"

#include <cmath>

// Only std::shared_ptr is used; the old PointerHolder is not.
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace {

bool is_box(QPDFObjectHandle::Rectangle box, double width, double height)
{
    // pdfwrite writes the page size it was given as integers; a
    // difference beyond rounding is another page.
    const double slack = 0.01;
    return std::fabs(box.llx) < slack && std::fabs(box.lly) < slack &&
           std::fabs(box.urx - width) < slack && std::fabs(box.ury - height) < slack;
}

} // namespace

PdfCheck check_pdf(const char *path, bool check_size, double width, double height)
{
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // A PDF that needs repairing to be read is not a finished one.
        pdf.setAttemptRecovery(false);
        pdf.processFile(path);
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        if (pages.empty())
            return PDF_NO_PAGE;
        if (!check_size)
            return PDF_OK;
        for (QPDFPageObjectHelper &page : pages) {
            QPDFObjectHandle box = page.getMediaBox();
            if (!box.isRectangle() || !is_box(box.getArrayAsRectangle(), width, height))
                return PDF_WRONG_PAGE_SIZE;
        }
        return PDF_OK;
    } catch (...) {
        return PDF_UNREADABLE;
    }
}
