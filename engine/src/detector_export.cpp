// Build step: writes dlib's built-in frontal face detector in its plain serialised form. The
// built-in copy is compressed and takes most of a second to unpack; the plain one loads in a
// few milliseconds.
#include <dlib/image_processing/frontal_face_detector.h>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::ofstream out(argv[1], std::ios::binary);
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::serialize(detector, out);
    return out.good() ? 0 : 1;
}
