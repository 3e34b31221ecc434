// A record's values as the plug-in itself reports them (the runner's
// RecordScaler over kovrin.so): the ingest keeps no formula of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kovrin::gw {
class Plugin;
class RecordScaler;
}  // namespace kovrin::gw

namespace kovrin::ingest {

class ValueScale {
public:
    // Loads the plug-in at `path` (empty: the one beside the program, or
    // below its prefix). Throws std::runtime_error when it does not load.
    explicit ValueScale(const std::string& path);
    ~ValueScale();
    // In the order of report_value_rows(); empty when the plug-in refuses
    // the record.
    std::vector<double> operator()(const std::vector<unsigned char>& record) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<gw::Plugin> plugin_;
    std::unique_ptr<gw::RecordScaler> scaler_;
};

}  // namespace kovrin::ingest
