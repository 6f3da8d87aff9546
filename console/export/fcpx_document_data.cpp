#include "console/export/final_cut_pro_x_utility.h"

namespace console {

std::string FinalCutProXUtility::XMLEventDataWithLMRecordInfos(
    const Records& records, const std::optional<std::string>& eventName, const std::string& uid,
    const std::string& multiCamDisplayName, const std::vector<SwitchEvent>& angleChanges, const Angle* audioAngle,
    const std::vector<Marker>& markers, const VideoFormat& videoFormat, const std::string& renderFormat,
    std::string* /*errorString*/) {
  return platform::writeXml(XMLEventDocumentWithLMRecordInfos(records, eventName, uid, multiCamDisplayName,
                                                              angleChanges, audioAngle, markers, videoFormat,
                                                              renderFormat),
                            "  ");
}

}  // namespace console
