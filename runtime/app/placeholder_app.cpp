namespace qiv::runtime::app {}
