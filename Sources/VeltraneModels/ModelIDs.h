#pragma once
// The typed identifiers of the domain model's records.

#include "VeltraneKernel/Core/TypedID.h"

namespace VeltraneModels {

using EpisodeID = VeltraneKernel::TypedID<VeltraneKernel::EpisodeIDTag>;
using PodcastID = VeltraneKernel::TypedID<VeltraneKernel::PodcastIDTag>;
using ChapterID = VeltraneKernel::TypedID<VeltraneKernel::ChapterIDTag>;
using SegmentID = VeltraneKernel::TypedID<VeltraneKernel::SegmentIDTag>;
using DownloadID = VeltraneKernel::TypedID<VeltraneKernel::DownloadIDTag>;
using TranscriptID = VeltraneKernel::TypedID<VeltraneKernel::TranscriptIDTag>;

}  // namespace VeltraneModels
